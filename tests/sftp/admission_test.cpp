// The connection slots of the SFTP service: who gets in when every slot is
// taken, and who gives way.
#include "sftp/admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace korvane::sftp {
namespace {

// One step against the slots and what it gave, as text: "in", "in, cuts N",
// "out" for admit; "" or the error for login; "cut"/"kept" for expire.
struct Step {
    enum Op { admit, login, expire, release } op;
    uint64_t id;
    std::string key;  // source or account
    std::string want;
};

void run(ConnectionSlots& slots, const std::vector<Step>& steps) {
    for (const auto& s : steps) {
        std::string got;
        switch (s.op) {
            case Step::admit: {
                auto v = slots.admit(s.id, s.key);
                got = !v.admitted ? "out" : v.replaced ? fmt::format("in, cuts {}", *v.replaced) : "in";
                break;
            }
            case Step::login: {
                auto st = slots.login(s.id, s.key);
                got = st ? "" : st.error().text();
                break;
            }
            case Step::expire: got = slots.expire(s.id) ? "cut" : "kept"; break;
            case Step::release: slots.release(s.id); break;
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
    // Two slots, two before login per source, one login per account.
    ConnectionSlots slots(2, 2, 1);
    run(slots, {
                   {Step::admit, 1, "a", "in"},
                   {Step::admit, 2, "a", "in"},
                   {Step::admit, 3, "a", "out"},
                   {Step::login, 1, "alice", ""},
                   {Step::login, 2, "alice", "zu viele Verbindungen fuer dieses Konto"},
                   // A logged-in connection is never replaced: the newcomer takes a's other one.
                   {Step::admit, 3, "b", "in, cuts 2"},
                   {Step::login, 3, "bob", ""},
                   // Every slot holds a login: nobody is cut for a newcomer.
                   {Step::admit, 4, "c", "out"},
                   {Step::expire, 1, "", "kept"},
                   {Step::release, 2, "", ""},
                   {Step::release, 1, "", ""},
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

// A source below its share still never takes from one that holds no more
// than itself; between equals the oldest connection goes.
TEST(SftpSlots, NoSourceTakesFromAPoorerOne) {
    ConnectionSlots slots(3, 10, 8);
    run(slots, {
                   {Step::admit, 1, "a", "in"},
                   {Step::admit, 2, "a", "in"},
                   {Step::admit, 3, "b", "in"},
                   {Step::login, 1, "alice", ""},
                   // a and b hold one each before login; a's is older.
                   {Step::admit, 4, "c", "in, cuts 2"},
                   // b holds one (share 3/2), c one as well: nothing richer to take from.
                   {Step::admit, 5, "b", "out"},
                   {Step::admit, 6, "d", "in, cuts 3"},
               });
}

}  // namespace
}  // namespace korvane::sftp
