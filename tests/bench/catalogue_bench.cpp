// The catalogue decoder's figures for the worst documents it accepts and refuses: time to decode
// and the peak of heap memory that the decode held, for documents that reach each of the bounds
// with as much as the size limit lets them hold, and for the worst one under the size limit that
// the bounds refuse. Usage: catalogue_bench [rounds, default 5]; the best round is printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "knownapps/knownapps.h"

namespace {

// The heap as the decode sees it: bytes held now and their peak since the last reset.
std::size_t held = 0, peak = 0;

}  // namespace

void* operator new(std::size_t n) {
  // Room for the size in front, so that delete knows what it gives back.
  auto* p = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (!p) throw std::bad_alloc();
  *p = n;
  held += n;
  peak = std::max(peak, held);
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
void operator delete(void* q) noexcept {
  if (!q) return;
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - sizeof(std::max_align_t));
  held -= *p;
  std::free(p);
}
void operator delete(void* q, std::size_t) noexcept { operator delete(q); }

namespace {

using tavrin::knownapps::DocumentBounds;
using tavrin::knownapps::MaxDocumentBytes;

std::string list(std::size_t n, const std::string& item) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
  return s + "]";
}

// As many apps as the bounds allow, each with names in its three lists up to the values bound.
std::string mostApps() {
  std::string doc = R"({"version":"bench","apps":[)";
  std::size_t values = 3;
  for (std::size_t i = 0; i < DocumentBounds.outerItems; ++i) {
    std::string app = R"({"id":"app)" + std::to_string(i) +
                      R"(","name":"An app of the bench","platforms":{"windows":{"exes":["a)" + std::to_string(i) +
                      R"(.exe"]}}})";
    values += 7;
    if (values > DocumentBounds.values) break;
    doc += (i ? "," : "") + app;
  }
  return doc + "]}";
}

// Apps with as many names as a list may hold, up to the values bound.
std::string mostNames() {
  const std::string names = list(DocumentBounds.innerItems - 2, R"("some-program-name.exe")");
  std::string doc = R"({"apps":[)";
  std::size_t values = 2;
  for (std::size_t i = 0;; ++i) {
    values += 4 + DocumentBounds.innerItems - 2;
    if (values > DocumentBounds.values) break;
    doc += (i ? "," : "") + std::string(R"({"platforms":{"windows":{"exes":)") + names + "}}}";
  }
  return doc + "]}";
}

// Texts of the longest accepted length until the size limit.
std::string longestTexts() {
  const std::string text = '"' + std::string(DocumentBounds.stringBytes, 'x') + '"';
  std::string doc = R"({"apps":[{"id":"a","platforms":{"windows":{"exes":[)";
  for (std::size_t i = 0; i < DocumentBounds.innerItems - 1 && doc.size() + text.size() + 16 < MaxDocumentBytes; ++i)
    doc += (i ? "," : "") + text;
  doc += "]}}}";
  // More apps of long texts while the size limit lets them in.
  while (doc.size() + 2 * text.size() + 64 < MaxDocumentBytes) doc += R"(,{"id":)" + text + R"(,"name":)" + text + "}";
  return doc + "]}";
}

// What the size limit alone would let in: about 1.4 million empty apps.
std::string emptyAppsToTheSizeLimit() {
  std::string doc = R"({"apps":[{})";
  while (doc.size() + 5 < MaxDocumentBytes) doc += ",{}";
  return doc + "]}";
}

struct Figures {
  double ms;
  std::size_t peakBytes;
  bool accepted;
  std::size_t apps;
};

Figures measure(const std::string& doc, int rounds) {
  Figures best{1e300, 0, false, 0};
  for (int r = 0; r < rounds; ++r) {
    const std::size_t before = held;
    peak = held;
    const auto start = std::chrono::steady_clock::now();
    auto file = tavrin::knownapps::parse(doc);
    const auto end = std::chrono::steady_clock::now();
    const std::size_t peakBytes = peak - before;
    best.ms = std::min(best.ms, std::chrono::duration<double, std::milli>(end - start).count());
    best.peakBytes = std::max(best.peakBytes, peakBytes);
    best.accepted = file.has_value();
    best.apps = file ? file->Apps.size() : 0;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  struct Doc {
    const char* name;
    std::string bytes;
  } docs[] = {
      {"most apps", mostApps()},
      {"most names", mostNames()},
      {"longest texts", longestTexts()},
      {"empty apps to the size limit", emptyAppsToTheSizeLimit()},
  };
  std::printf(
      "bounds: depth %zu, apps/top-level items %zu, items inside an app %zu, values %zu, text %zu bytes;"
      " size limit %zu bytes\n",
      DocumentBounds.depth, DocumentBounds.outerItems, DocumentBounds.innerItems, DocumentBounds.values,
      DocumentBounds.stringBytes, MaxDocumentBytes);
  for (const auto& d : docs) {
    auto f = measure(d.bytes, rounds);
    std::printf("%-30s %8zu bytes  %-8s %6zu apps  %8.1f ms  peak heap %6.2f MB\n", d.name, d.bytes.size(),
                f.accepted ? "accepted" : "refused", f.apps, f.ms, static_cast<double>(f.peakBytes) / 1e6);
  }
  return 0;
}
