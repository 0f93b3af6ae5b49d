// Database URLs (see db_url.h).
#include "server/db_url.h"

#include <cctype>

namespace tvxserver {
namespace {

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

constexpr std::string_view kMask = "***";

}  // namespace

bool IsPostgresUrl(std::string_view url) {
  for (std::string_view scheme : kSchemes) {
    if (StartsWithNoCase(url, scheme)) return true;
  }
  return false;
}

std::string MaskedDbUrl(std::string_view url) {
  std::string out;
  size_t pos = 0;
  // The authority: userinfo (user:password) before its last '@'.
  const size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    pos = scheme_end + 3;
    const size_t authority_end = url.find_first_of("/?#", pos);
    const std::string_view authority =
        url.substr(pos, authority_end == std::string_view::npos ? std::string_view::npos
                                                                 : authority_end - pos);
    const size_t at = authority.rfind('@');
    out.append(url.substr(0, pos));
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      const size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        out.append(userinfo.substr(0, colon + 1));
        out.append(kMask);
      } else {
        out.append(userinfo);
      }
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos += authority.size();
  }
  // Parameters: the value of every password=... .
  const size_t query = url.find('?', pos);
  if (query == std::string_view::npos) {
    out.append(url.substr(pos));
    return out;
  }
  out.append(url.substr(pos, query + 1 - pos));
  pos = query + 1;
  while (pos <= url.size()) {
    size_t end = url.find('&', pos);
    if (end == std::string_view::npos) end = url.size();
    const std::string_view pair = url.substr(pos, end - pos);
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos &&
        StartsWithNoCase(pair.substr(0, equals + 1), "password=")) {
      out.append(pair.substr(0, equals + 1));
      out.append(kMask);
    } else {
      out.append(pair);
    }
    if (end == url.size()) break;
    out.push_back('&');
    pos = end + 1;
  }
  return out;
}

}  // namespace tvxserver
