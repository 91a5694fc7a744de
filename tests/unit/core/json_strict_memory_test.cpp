// What the strict reader holds beside the value it builds: a document keeps
// no entry per value, so a text of a few hundred thousand tiny values costs
// about what the plain read costs, also when an error needs a position.
// Counts the heap bytes in use through a replaced operator new; its own
// executable so no other test shares the counter.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "core/json_strict.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

// The most the heap grew above its level at the start of the scope.
class PeakScope {
 public:
  PeakScope() : start_(g_live.load()) { g_peak.store(start_); }
  std::size_t extra() const { return g_peak.load() - start_; }

 private:
  std::size_t start_;
};

}  // namespace

void* operator new(std::size_t size) {
  return counted_alloc(size);
}
void* operator new[](std::size_t size) {
  return counted_alloc(size);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}

namespace qb {
namespace {

TEST(StrictReaderMemory, ADocumentCostsItsTextBesideTheValue) {
  // ["","",…,"",1]: 200,000 empty strings, the shape of a hostile history edit.
  constexpr std::size_t kValues = 200'000;
  std::string text = "[";
  for (std::size_t i = 0; i < kValues; ++i) text += "\"\",";
  text += "1]";

  std::size_t plain = 0;
  {
    PeakScope scope;
    auto value = parse_strict(text);
    ASSERT_TRUE(value.has_value());
    plain = scope.extra();
  }
  std::size_t document = 0;
  {
    PeakScope scope;
    auto doc = parse_strict_document(text);
    ASSERT_TRUE(doc.has_value());
    // The one error a reader reports needs the position of the last value.
    const auto wrong = read_json_string(*doc, "/" + std::to_string(kValues));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().to_string(),
              "invalid type: integer `1`, expected a string at line 1 column " +
                  std::to_string(text.size() - 1));
    document = scope.extra();
  }
  EXPECT_LE(document, plain + 3 * text.size())
      << "plain read " << plain << " bytes, document " << document << " bytes, text " << text.size()
      << " bytes";
}

}  // namespace
}  // namespace qb
