#include "sim/exchange/refusals.h"

#include <initializer_list>

#include "sim/exchange/sim.h"

namespace exsim {

namespace {

struct KindRefusal {
  const char* kind;
  std::initializer_list<std::string_view> pathPrefixes;
  int status;
  int code;
  const char* msg;
};

// What the exchange answers for an account kind the account has not opened: margin and
// isolated margin have codes of their own; the futures services refuse the key itself.
const KindRefusal kKinds[] = {
    {"margin",
     // Every universal transfer type served here moves through cross margin.
     {"/sapi/v1/margin/account", "/sapi/v1/margin/order", "/sapi/v1/asset/transfer"},
     400,
     -3003,
     "Margin account does not exist."},
    {"isolated",
     {"/sapi/v1/margin/isolated/"},
     400,
     -11001,
     "Isolated margin account does not exist."},
    {"futures", {"/fapi/"}, 401, -2015, "Invalid API-key, IP, or permissions for action."},
    {"delivery", {"/dapi/"}, 401, -2015, "Invalid API-key, IP, or permissions for action."},
};

struct KeyRefusalName {
  KeyRefusal refusal;
  std::string_view name;
};
constexpr KeyRefusalName kKeyRefusals[] = {{KeyRefusal::None, "none"},
                                           {KeyRefusal::UnknownKey, "unknown-key"},
                                           {KeyRefusal::BadSignature, "bad-signature"}};

// What a key lacking a permission may not do, and the field apiRestrictions names it by.
// Futures covers USD-M and COIN-M alike: a key made before the futures account was opened
// cannot use either.
// Trading and transfers name whole paths (a test order is not an order); futures covers every
// path of the two futures APIs.
struct Permission {
  const char* name;
  const char* field;
  const char* method;  // empty: any
  bool prefixes;       // the paths are prefixes, not whole paths
  std::initializer_list<std::string_view> paths;
};
const Permission kPermissions[] = {
    {"trading",
     "enableSpotAndMarginTrading",
     "POST",
     false,
     {"/api/v3/order", "/sapi/v1/margin/order"}},
    {"futures", "enableFutures", "", true, {"/fapi/", "/dapi/"}},
    {"transfer", "permitsUniversalTransfer", "POST", false, {"/sapi/v1/asset/transfer"}},
};

}  // namespace

std::string keyPermissions() {
  std::string out;
  for (const auto& p : kPermissions) {
    if (!out.empty()) out += ' ';
    out += p.name;
  }
  return out;
}

bool isKeyPermission(std::string_view permission) {
  for (const auto& p : kPermissions)
    if (permission == p.name) return true;
  return false;
}

std::optional<HttpResponse> permissionAnswer(const Refusals& refusals, std::string_view method,
                                             std::string_view path) {
  for (const auto& p : kPermissions) {
    if (!refusals.withheld.count(p.name)) continue;
    if (*p.method != '\0' && method != p.method) continue;
    for (std::string_view named : p.paths)
      if (p.prefixes ? path.substr(0, named.size()) == named : path == named)
        return errorResponse(401, -2015, "Invalid API-key, IP, or permissions for action.");
  }
  return std::nullopt;
}

std::string apiRestrictionsJson(const Refusals& refusals, int64_t createTime) {
  const auto flag = [](bool on) { return on ? "true" : "false"; };
  std::string o = "{\"ipRestrict\":" + std::string(flag(refusals.withdrawals)) +
                  ",\"createTime\":" + std::to_string(createTime) +
                  ",\"enableReading\":true,\"enableWithdrawals\":" + flag(refusals.withdrawals) +
                  ",\"enableInternalTransfer\":false,\"enableMargin\":true";
  for (const auto& p : kPermissions) {
    o += ",\"" + std::string(p.field) + "\":" + flag(!refusals.withheld.count(p.name));
  }
  o += ",\"enableVanillaOptions\":false,\"enableFixApiTrade\":false,\"enableFixReadOnly\":false,"
       "\"enablePortfolioMarginTrading\":false}";
  return o;
}

std::optional<KeyRefusal> parseKeyRefusal(std::string_view text) {
  for (const auto& k : kKeyRefusals)
    if (k.name == text) return k.refusal;
  return std::nullopt;
}

std::string accountKinds() {
  std::string out;
  for (const auto& k : kKinds) {
    if (!out.empty()) out += ' ';
    out += k.kind;
  }
  return out;
}

bool isAccountKind(std::string_view kind) {
  for (const auto& k : kKinds)
    if (kind == k.kind) return true;
  return false;
}

std::optional<HttpResponse> disabledAnswer(const Refusals& refusals, std::string_view path) {
  for (const auto& k : kKinds) {
    if (!refusals.disabled.count(k.kind)) continue;
    for (std::string_view prefix : k.pathPrefixes)
      if (path.substr(0, prefix.size()) == prefix) return errorResponse(k.status, k.code, k.msg);
  }
  return std::nullopt;
}

}  // namespace exsim
