// The connection slots of the SFTP service: who gets in when every slot is
// taken, and who gives way.
#include "sftp/admission.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace korvane::sftp {
namespace {

// One step against the slots and what it gave, as text: "in", "in, cuts N",
// "out" for admit; "", "cuts N" or the error for login; "cut"/"kept" for
// expire.
struct Step {
    enum Op { admit, login, expire, release, settle } op;
    uint64_t id;
    std::string key;  // source or account
    std::string want;
    int cap = 1 << 30;        // admit, login: the connections the task limit leaves
    int login_cap = 1 << 30;  // admit: those before login the descriptor limit leaves
};

void run(ConnectionSlots& slots, const std::vector<Step>& steps) {
    for (const auto& s : steps) {
        std::string got;
        switch (s.op) {
            case Step::admit: {
                auto v = slots.admit(s.id, s.key, s.cap, s.login_cap);
                got = !v.admitted ? "out" : v.replaced ? fmt::format("in, cuts {}", *v.replaced) : "in";
                break;
            }
            case Step::login: {
                auto r = slots.login(s.id, s.key, s.cap);
                got = !r ? r.error().text() : *r ? fmt::format("cuts {}", **r) : "";
                break;
            }
            case Step::expire: got = slots.expire(s.id) ? "cut" : "kept"; break;
            case Step::release: slots.release(s.id); break;
            case Step::settle: slots.settle(s.id); break;
        }
        EXPECT_EQ(got, s.want) << "step with connection " << s.id << " (" << s.key << ")";
    }
}

// Ten /64s of one /56 hold all 100 slots, ten each, before login: a newcomer
// still gets in, each time at the cost of the source holding most, while a
// source at its share stays refused.
TEST(SftpSlots, SourcesHoldingEverySlotGiveWayToANewcomer) {
    ConnectionSlots slots(100, 10, 8);
    uint64_t id = 0;
    for (int net = 0; net < 10; ++net)
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(slots.admit(++id, fmt::format("2001:db8:0:{:x}::/64", 0x10 + net)).admitted) << id;
    EXPECT_EQ(slots.taken(), 100);
    run(slots, {
                   // Per source first: a full source is refused even though it could replace.
                   {Step::admit, 101, "2001:db8:0:10::/64", "out"},
                   // All hold ten: the oldest connection of the oldest source goes.
                   {Step::admit, 102, "192.0.2.1", "in, cuts 1"},
                   // Its source now holds less; the next holding most is the second.
                   {Step::admit, 103, "192.0.2.2", "in, cuts 11"},
                   // Nine of 100 slots among twelve sources is above the share of 8.
                   {Step::admit, 104, "2001:db8:0:10::/64", "out"},
                   // One of them is below it and takes from a source holding more.
                   {Step::admit, 105, "192.0.2.1", "in, cuts 21"},
                   // A replaced connection can no longer log in, nor be expired.
                   {Step::login, 1, "alice", "Anmeldezeit abgelaufen"},
                   {Step::expire, 11, "", "kept"},
                   {Step::release, 1, "", ""},
                   {Step::release, 11, "", ""},
               });
    EXPECT_EQ(slots.taken(), 100);
}

TEST(SftpSlots, LoginsGraceTimeAndRelease) {
    // Two slots before login and two after, two before login per source, one
    // login per account.
    ConnectionSlots slots(2, 2, 1);
    run(slots, {
                   {Step::admit, 1, "a", "in"},
                   {Step::admit, 2, "a", "in"},
                   {Step::admit, 3, "a", "out"},
                   {Step::login, 1, "alice", ""},
                   {Step::login, 2, "alice", "zu viele Verbindungen fuer dieses Konto"},
                   // A login leaves the pool before login: the newcomer gets in without a cut.
                   {Step::admit, 3, "b", "in"},
                   {Step::login, 3, "bob", ""},
                   // Every session slot holds a login: a newcomer still reaches the login...
                   {Step::admit, 4, "c", "in"},
                   // ...where nobody holds more than its share to give.
                   {Step::login, 4, "carol", "alle Verbindungen dieses Hosts sind belegt"},
                   {Step::expire, 1, "", "kept"},
                   {Step::release, 2, "", ""},
                   {Step::release, 1, "", ""},
                   {Step::release, 4, "", ""},
                   // The account and its slot are free again.
                   {Step::admit, 5, "c", "in"},
                   {Step::login, 5, "alice", ""},
                   {Step::release, 3, "", ""},
                   {Step::admit, 6, "c", "in"},
                   // The grace time cuts a connection before login and frees its slot.
                   {Step::expire, 6, "", "cut"},
                   {Step::login, 6, "bob", "Anmeldezeit abgelaufen"},
                   {Step::admit, 7, "c", "in"},
                   {Step::release, 6, "", ""},
                   {Step::release, 7, "", ""},
                   {Step::release, 5, "", ""},
               });
    EXPECT_EQ(slots.taken(), 0);
}

// Accounts holding every session slot: each newcomer below its share takes
// the newest session of the account holding most, until every account holds
// its share; then one more is refused, and so is an account at its share.
TEST(SftpSlots, AccountsHoldingEverySessionGiveWayToANewcomer) {
    ConnectionSlots slots(20, 20, 16, 6);
    std::vector<Step> steps;
    for (uint64_t id = 1; id <= 12; ++id) steps.push_back({Step::admit, id, "net", "in"});
    for (uint64_t id = 1; id <= 4; ++id) steps.push_back({Step::login, id, "alice", ""});
    for (uint64_t id = 5; id <= 6; ++id) steps.push_back({Step::login, id, "bob", ""});
    for (Step s : std::vector<Step>{
             {Step::login, 7, "carol", "cuts 4"},
             {Step::login, 8, "dave", "cuts 3"},
             {Step::login, 9, "erin", "cuts 2"},
             // alice and bob hold one and two: bob gives.
             {Step::login, 10, "frank", "cuts 6"},
             // Six accounts hold one each: nobody holds two more than a newcomer.
             {Step::login, 11, "gina", "alle Verbindungen dieses Hosts sind belegt"},
             // An account at its share of 6/6 takes nothing.
             {Step::login, 12, "carol", "alle Verbindungen dieses Hosts sind belegt"},
         })
        steps.push_back(s);
    run(slots, steps);
    // Cut sessions gave their slots back at once: 6 sessions, 2 before login.
    EXPECT_EQ(slots.taken(), 8);
}

// The descriptor budget: within the whole and within each account's share;
// a refusal takes nothing. The shares grow with the limit, and rclone's
// defaults fit one account's share at a service's default limit.
TEST(SftpBudget, SharesOfTheWholeAndOfEachAccount) {
    DescriptorBudget b(10, 6);
    auto take = [&](const char* account, int n) {
        auto st = b.take(account, n);
        return st ? std::string() : st.error().text();
    };
    EXPECT_EQ(take("alice", 4), "");
    EXPECT_EQ(take("alice", 3), kAccountFilesFull);
    EXPECT_EQ(take("bob", 6), "");
    EXPECT_EQ(take("carol", 1), kHostFilesFull);
    EXPECT_EQ(b.used(), 10);
    b.give("alice", 4);
    EXPECT_EQ(take("carol", 1), "");
    EXPECT_EQ(b.used("alice"), 0);
    EXPECT_EQ(b.used(), 7);

    struct Case {
        long limit;
        long budget;
        int sessions, per_account_connections;
    } cases[] = {
        {512, 256, 16, 16},
        {1024, 768, 48, 16},
        {20000, 15000, 937, 16},
        {200, 100, 6, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        auto s = DescriptorShares::ForLimit(c.limit);
        EXPECT_EQ(s.budget, c.budget);
        EXPECT_EQ(s.reserve + s.budget, c.limit);
        EXPECT_GE(s.reserve, std::min(256L, c.limit / 2));
        EXPECT_EQ(s.sessionSlots, c.sessions);
        EXPECT_EQ(s.perAccountConnections, std::min(c.per_account_connections, s.perAccount / 6));
        // What the service holds at most stays within its budget.
        EXPECT_LE(long{s.loginSlots} * DescriptorShares::kPerLogin + s.accountBudget, s.budget);
        if (s.accountBudget >= DescriptorShares::kRcloneDefaults) {
            EXPECT_GE(s.perAccount, DescriptorShares::kRcloneDefaults);
        }
        // No fewer than a dozen accounts share it once the limit allows.
        if (c.limit >= 20000) {
            EXPECT_LE(s.perAccount * 12, s.accountBudget);
        }
    }
}

// A source below its share still never takes from one that holds no more
// than itself; between equals the oldest connection goes.
TEST(SftpSlots, NoSourceTakesFromAPoorerOne) {
    ConnectionSlots slots(3, 10, 8);
    run(slots, {
                   {Step::admit, 1, "a", "in"},
                   {Step::admit, 2, "a", "in"},
                   {Step::admit, 3, "b", "in"},
                   {Step::login, 1, "alice", ""},
                   // The login left the pool before login: room for c.
                   {Step::admit, 4, "c", "in"},
                   // a, b and c hold one each (share 3/3): nothing richer to take from.
                   {Step::admit, 5, "b", "out"},
                   // Below its share, d takes the oldest of the equals: a's.
                   {Step::admit, 6, "d", "in, cuts 2"},
               });
}


// The task limit bounds the connections before and after login together:
// sessions leave the pool before login only what the limit has beside them,
// and within it a newcomer still takes from the source holding most. The
// current descriptor limit bounds the pool before login alone.
TEST(SftpSlots, TheTaskLimitBoundsEveryConnection) {
    ConnectionSlots slots(100, 10, 8);
    run(slots, {
                   {Step::admit, 1, "a", "in", 2},
                   {Step::admit, 2, "a", "in", 2},
                   {Step::admit, 3, "b", "in, cuts 1", 2},
                   {Step::admit, 4, "b", "out", 2},
                   {Step::login, 3, "alice", ""},
                   // One session beside a cap of 2 leaves one slot before login, which a holds.
                   {Step::admit, 5, "c", "in, cuts 2", 2},
                   // Nothing left beside the session: refused, whoever comes.
                   {Step::admit, 6, "d", "out", 1},
               });
    // A descriptor limit lowered at run time leaves fewer slots before login
    // than the service started with; shared as ever.
    ConnectionSlots lowered(100, 10, 8);
    run(lowered, {
                     {Step::admit, 1, "a", "in", 1 << 30, 2},
                     {Step::admit, 2, "a", "in", 1 << 30, 2},
                     {Step::admit, 3, "a", "out", 1 << 30, 2},
                     {Step::admit, 4, "b", "in, cuts 1", 1 << 30, 2},
                     {Step::admit, 5, "b", "out", 1 << 30, 2},
                 });

    struct Case {
        std::optional<Usage> tasks;
        int held, want;
    } cases[] = {
        {std::nullopt, 5, INT_MAX},
        // A limit a few dozen above what the daemon runs: a quarter stays.
        {Usage{70, 30}, 0, 70 - 17 - 30},
        {Usage{20, 5}, 1, 1 + 20 - 10 - 5},
        {Usage{70, 60}, 3, 3},
        {Usage{70, 90}, 3, 3},
        // systemd's default of 15 % of the pid limit.
        {Usage{4915, 100}, 0, 4915 - 1228 - 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tasks ? fmt::format("{} of {}", c.tasks->inUse, c.tasks->limit) : "no limit");
        EXPECT_EQ(TaskSlots(c.tasks, c.held), c.want);
    }
}

// Sessions hold at most three quarters of what the task limit leaves,
// shared by account: accounts at their share leave a thread for another
// tenant's login, which takes the newest session of the account holding
// most. Before login, a connection past its key exchange never gives way.
TEST(SftpSlots, SessionsShareTheThreadsByAccountAndSettledLoginsStay) {
    ConnectionSlots slots(100, 10, 16);
    std::vector<Step> steps;
    const char* owner[] = {"a", "a", "a", "b", "b", "c"};
    for (uint64_t i = 1; i <= 6; ++i) {
        steps.push_back({Step::admit, i, fmt::format("s{}", i), "in", 8});
        steps.push_back({Step::login, i, owner[i - 1], "", 8});
    }
    steps.insert(steps.end(), {
                                  {Step::admit, 7, "s7", "in", 8},
                                  // Six of a cap of 8 are the sessions' three quarters; a holds its share.
                                  {Step::login, 7, "a", kHostSlotsFull, 8},
                                  // Two threads stay before login.
                                  {Step::admit, 8, "s8", "in", 8},
                                  {Step::login, 8, "d", "cuts 3", 8},
                              });
    run(slots, steps);

    ConnectionSlots two(2, 10, 8);
    run(two, {
                 {Step::admit, 1, "x", "in"},
                 {Step::admit, 2, "x", "in"},
                 {Step::settle, 1, "", ""},
                 {Step::admit, 3, "y", "in, cuts 2"},
                 {Step::settle, 3, "", ""},
                 // Both left are settled: nobody gives way.
                 {Step::admit, 4, "z", "out"},
             });
}

// The whole is shared fairly: when it is taken, an account below its share
// gets what it asks and the account holding most is told to give way (once,
// until it gives back); one at its share is refused. The whole follows the
// current limit: lowered at run time, the next take sees it.
TEST(SftpBudget, AnAccountBelowItsShareGetsInAndTheRichestGivesWay) {
    struct Step {
        std::string account;
        int n;  // > 0 take, < 0 give, 0 lower the limit to 512
        std::string want;  // "", the refusal, or "gives way: <account>"
    };
    auto run_budget = [](DescriptorBudget& b, std::vector<std::string>& told, const std::vector<Step>& steps) {
        for (const auto& s : steps) {
            told.clear();
            std::string got;
            if (s.n < 0) {
                b.give(s.account, -s.n);
            } else if (s.n > 0) {
                auto st = b.take(s.account, s.n);
                got = !st ? st.error().text() : told.empty() ? "" : "gives way: " + told.front();
            }
            EXPECT_EQ(got, s.want) << s.account << " " << s.n;
        }
    };
    {
        std::vector<std::string> told;
        DescriptorBudget b(12, 12, [&](const std::string& a) { told.push_back(a); });
        run_budget(b, told, {
                                {"a", 8, ""},
                                {"b", 3, ""},
                                // Full: c's share is 12/3 = 4, a holds 8.
                                {"c", 2, "gives way: a"},
                                // a is giving way already: d borrows meanwhile.
                                {"d", 2, ""},
                                // At or past their shares (12/4 = 3): refused.
                                {"b", 2, kHostFilesFull},
                                {"a", 1, kHostFilesFull},
                                {"a", -8, ""},
                                {"b", 2, ""},
                            });
        EXPECT_EQ(b.used(), 9);
    }
    {
        // 200 descriptors held by the rest of the process.
        long limit = 1024;
        int held = 0;
        std::vector<std::string> told;
        DescriptorBudget b(
            110, [&] { return Usage{static_cast<std::size_t>(limit), static_cast<std::size_t>(200 + held)}; },
            [&](const std::string& a) { told.push_back(a); }, std::chrono::milliseconds(0));
        auto step = [&](const Step& s) {
            if (s.n == 0) limit = 512;
            run_budget(b, told, {s});
            held = b.used();
        };
        step({"a", 100, ""});
        EXPECT_EQ(b.total(), 568);  // 1024 - 256 reserve - 200
        step({"", 0, ""});
        // 512 - 256 - 300 in use leaves nothing beside a's 100.
        step({"a", 5, kHostFilesFull});
        EXPECT_EQ(b.total(), 100);
        step({"a", 20, kAccountFilesFull});
        step({"b", 10, "gives way: a"});
        EXPECT_LE(b.used(), b.total() + kBorrowWhileYielding);
    }
}

}  // namespace
}  // namespace korvane::sftp
