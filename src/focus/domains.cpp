#include "focus/domains.h"

namespace tavrin::focus {

std::vector<std::string> FocusDomains() {
  std::vector<std::string> out(SocialMediaDomains.begin(), SocialMediaDomains.end());
  out.insert(out.end(), AIToolDomains.begin(), AIToolDomains.end());
  return out;
}

std::vector<std::string> SecureDomains() {
  auto out = FocusDomains();
  out.insert(out.end(), SearchEngineDomains.begin(), SearchEngineDomains.end());
  return out;
}

}  // namespace tavrin::focus