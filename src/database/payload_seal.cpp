// The sealing of start payloads at rest. A payload rests as the JSON it is,
// so that every reader of the store (a release before this one too, after a
// rollback) still finds its stop sequence, ports and paths; only the values
// that carry secrets are sealed inside it, each as a text "kx-sealed:" +
// Encrypt(the value's JSON). A payload that is no JSON object rests sealed
// whole, as an earlier build sealed every payload.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "common/text.hpp"
#include "database/internal.hpp"
#include "security/seal.hpp"

namespace korvane::database::detail {

namespace {

using json = nlohmann::json;

constexpr std::string_view kMark = "kx-sealed:";

// Members of the payload whose values are all secret: the environment
// (passwords, the Steam login) and the settings written into the game's
// configuration files. (A package document below may name settings of its
// own: those are its definitions, no values.)
bool secretTable(std::string_view key) { return key == "env_variables" || key == "settings"; }

// A member whose value is secret wherever it stands ("rcon_password",
// "branch_password", a token).
bool secretName(std::string_view key) {
    std::string k(key);
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    return k.find("pass") != std::string::npos || k.find("secret") != std::string::npos ||
           k.find("token") != std::string::npos;
}

bool marked(const json& v) { return v.is_string() && v.get_ref<const std::string&>().starts_with(kMark); }

// What a walk does with a text that carries the mark: one fresh from a caller
// is a value like any other (sealed, so that opening gives it back as it
// was); one read back from the store was sealed before and stays.
enum class Marked { seal, keep };

class Sealer {
public:
    Sealer(std::string key, Marked marked) : key_(std::move(key)), marked_(marked) {}

    // Seals the secrets below v (the payload itself at top); returns whether
    // anything changed.
    Result<bool> walk(json& v, bool secret, bool top = false) {
        if (marked(v) && marked_ == Marked::keep) return false;
        if (secret || marked(v)) return seal(v);
        bool changed = false;
        if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (top && secretTable(it.key()) && it.value().is_object()) {
                    for (auto& member : it.value()) {
                        auto m = walk(member, true);
                        if (!m) return m;
                        changed |= *m;
                    }
                    continue;
                }
                auto c = walk(it.value(), secretName(it.key()));
                if (!c) return c;
                changed |= *c;
            }
        } else if (v.is_array()) {
            for (auto& e : v) {
                auto c = walk(e, false);
                if (!c) return c;
                changed |= *c;
            }
        }
        return changed;
    }

private:
    Result<bool> seal(json& v) {
        auto sealed = security::EncryptWithKey(key_, v.dump(-1, ' ', false, json::error_handler_t::replace));
        if (!sealed) return fail(sealed.error());
        v = std::string(kMark) + *sealed;
        return true;
    }

    std::string key_;
    Marked marked_;
};

// Opens every marked text below v.
Status openIn(json& v, const std::string& key) {
    if (marked(v)) {
        auto text = security::DecryptWithKey(key, std::string_view(v.get_ref<const std::string&>()).substr(kMark.size()));
        if (!text) return fail(text.error());
        json value = parse_json_bounded(*text, kMaxGameDataDepth);
        if (value.is_discarded()) return fail("versiegelter Wert ist kein JSON");
        v = std::move(value);
        return ok();
    }
    if (v.is_object() || v.is_array())
        for (auto& e : v)
            if (auto st = openIn(e, key); !st) return st;
    return ok();
}

std::string dumpText(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// A sealed whole text is Base64: it never begins as a JSON object does. A row
// flagged sealed whole that holds an object was rewritten in the clear by a
// release that does not know the flag.
bool sealedWhole(std::string_view text, std::int64_t sealed) {
    return sealed == kSealedWhole && !text.starts_with('{');
}

Result<SealedPayload> sealWith(std::string_view payload, Marked marked) {
    json doc = parse_json_bounded(payload, kMaxGameDataDepth);
    auto key = security::LoadSealKey(true);
    if (!key) return fail_wrap("nutzlast nicht versiegelbar", key.error());
    if (!doc.is_object()) {
        auto whole = security::EncryptWithKey(*key, payload);
        if (!whole) return fail_wrap("nutzlast nicht versiegelbar", whole.error());
        return SealedPayload{std::move(*whole), kSealedWhole, true};
    }
    auto changed = Sealer(std::move(*key), marked).walk(doc, false, true);
    if (!changed) return fail_wrap("nutzlast nicht versiegelbar", changed.error());
    // Nothing secret in it: the text rests as it was given.
    if (!*changed) return SealedPayload{std::string(payload), kSealedValues, false};
    return SealedPayload{dumpText(doc), kSealedValues, true};
}

}  // namespace

Result<SealedPayload> sealPayload(std::string_view payload) { return sealWith(payload, Marked::seal); }

Result<std::string> openPayloadText(std::string_view text, std::int64_t sealed) {
    // A row an earlier build sealed whole opens as one text.
    if (sealedWhole(text, sealed)) return security::Decrypt(text);
    if (text.find(kMark) == std::string_view::npos) return std::string(text);
    json doc = parse_json_bounded(text, kMaxGameDataDepth);
    if (doc.is_discarded()) return std::string(text);
    auto key = security::LoadSealKey(false);
    if (!key) return fail(key.error());
    if (auto st = openIn(doc, *key); !st) return fail(st.error());
    return dumpText(doc);
}

Result<std::string> openPayload(const SQLite::Column& payload, const SQLite::Column& sealed) {
    return openPayloadText(column_text(payload), sealed.isNull() ? kSealedClear : sealed.getInt64());
}

Result<std::string> openStartPayload(std::string_view serverID, const SQLite::Column& payload,
                                     const SQLite::Column& sealed) {
    auto open = openPayload(payload, sealed);
    if (!open)
        return fail_wrap(fmt::format("Start-Einstellungen von Server {} nicht zu öffnen (Seal-Key verloren oder "
                                     "ersetzt?), der Server wird ohne sie verfolgt",
                                     serverID),
                         open.error());
    return open;
}

Result<SealedPayload> resealStored(std::string_view text, std::int64_t sealed) {
    if (sealedWhole(text, sealed)) {
        auto whole = security::Decrypt(text);
        if (!whole) return fail(whole.error());
        auto values = sealWith(*whole, Marked::keep);
        if (values) values->changed = true;
        return values;
    }
    // In the clear (an earlier build, or a release before the flag wrote over
    // the row): its secrets are sealed now; what was sealed before stays.
    return sealWith(text, Marked::keep);
}

}  // namespace korvane::database::detail
