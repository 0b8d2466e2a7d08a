/*
 * Turns the header's constant arrays into vectors of owning strings, joined or by category, and
 * fills the empty categories of a given BlockLists. No state is kept, so callers may change what
 * they get.
 */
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

namespace {

template <std::size_t N>
std::vector<std::string> copy(const std::array<std::string_view, N>& list) {
  return {list.begin(), list.end()};
}

}  // namespace

BlockLists BlockLists::builtIn() {
  return {.social = copy(SocialMediaDomains),
          .aiTools = copy(AIToolDomains),
          .searchEngines = copy(SearchEngineDomains),
          .browserExes = copy(BrowserExes),
          .aiAppExes = copy(AIAppExes)};
}

BlockLists BlockLists::orBuiltIn() const {
  BlockLists out = *this;
  // Lives to the end of the function because the table below points into it.
  const BlockLists fallback = builtIn();
  // The spelled-out std::pair fixes the element type for the braces after it. A list is replaced
  // whole, not merged: one browser in browserExes stays one, none becomes the six built-in names.
  // The version is left as it was.
  for (auto [list, builtInList] : {std::pair{&out.social, &fallback.social},
                                   {&out.aiTools, &fallback.aiTools},
                                   {&out.searchEngines, &fallback.searchEngines},
                                   {&out.browserExes, &fallback.browserExes},
                                   {&out.aiAppExes, &fallback.aiAppExes}})
    if (list->empty()) *list = *builtInList;
  return out;
}

}  // namespace tavrin::focus
