// The ring that holds body bytes between libcurl and the caller's reads: bytes come out in
// the order they went in across the wrap at the end of the storage and across its growth, a
// piece that does not fit is refused whole, and a release leaves an empty ring that works again.
#include "winhttp/body_ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using winhttp_internal::BodyRing;

struct Step {
  char op;        // 'p' put, 't' take, 'r' release
  size_t amount;  // bytes put, or the most taken
  size_t expect;  // put: 1 when accepted, 0 when refused; take: bytes moved
};

struct Case {
  const char* name;
  size_t capacity;
  std::vector<Step> steps;
};

TEST(BodyRingTest, BytesComeOutInOrderAndPiecesThatDoNotFitAreRefused) {
  const Case cases[] = {
      {"fill exactly, drain exactly", 8, {{'p', 8, 1}, {'t', 8, 8}, {'t', 1, 0}}},
      {"take more than held", 8, {{'p', 3, 1}, {'t', 10, 3}}},
      {"put into a full ring", 8, {{'p', 8, 1}, {'p', 1, 0}, {'t', 8, 8}}},
      {"a piece larger than the room is refused whole",
       8,
       {{'p', 5, 1}, {'p', 4, 0}, {'p', 3, 1}, {'t', 8, 8}}},
      {"put wraps at the end",
       10,
       {{'p', 8, 1}, {'t', 6, 6}, {'p', 7, 1}, {'t', 9, 9}, {'t', 9, 0}}},
      {"take wraps at the end",
       10,
       {{'p', 7, 1}, {'t', 5, 5}, {'p', 8, 1}, {'t', 4, 4}, {'t', 6, 6}}},
      {"many small steps around the ring several times",
       7,
       {{'p', 3, 1},
        {'p', 3, 1},
        {'t', 4, 4},
        {'p', 4, 1},
        {'t', 5, 5},
        {'p', 5, 1},
        {'t', 2, 2},
        {'p', 2, 1},
        {'t', 7, 6},
        {'p', 7, 1},
        {'t', 7, 7}}},
      {"an empty put is accepted", 4, {{'p', 0, 1}, {'t', 4, 0}}},
      {"release drops what was held",
       8,
       {{'p', 6, 1}, {'t', 2, 2}, {'r', 0, 0}, {'t', 8, 0}, {'p', 8, 1}, {'t', 8, 8}}},
      // The storage starts at 16 KiB and then takes the capacity: bytes held across the wrap
      // keep their order when it grows, and the capacity still bounds what is held.
      {"the storage grows while the bytes wrap",
       100000,
       {{'p', 10000, 1},
        {'t', 6000, 6000},
        {'p', 12000, 1},
        {'p', 20000, 1},
        {'t', 7000, 7000},
        {'p', 70000, 1},
        {'p', 1001, 0},
        {'t', 100000, 99000},
        {'p', 100000, 1},
        {'t', 100000, 100000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyRing ring(c.capacity);
    std::deque<char> model;
    unsigned char next = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (step.op == 'p') {
        std::string piece;
        for (size_t n = 0; n < step.amount; ++n) piece += static_cast<char>(next + n);
        bool accepted = ring.Put(piece.data(), piece.size());
        EXPECT_EQ(accepted, step.expect == 1);
        if (accepted) {
          model.insert(model.end(), piece.begin(), piece.end());
          next = static_cast<unsigned char>(next + step.amount);
        }
      } else if (step.op == 't') {
        std::string out(step.amount + 2, '\x7f');
        size_t moved = ring.Take(out.data(), step.amount);
        EXPECT_EQ(moved, step.expect);
        std::string expected(model.begin(), model.begin() + std::min(moved, model.size()));
        model.erase(model.begin(), model.begin() + std::min(moved, model.size()));
        EXPECT_EQ(out.substr(0, moved), expected);
        EXPECT_EQ(out.substr(moved), std::string(out.size() - moved, '\x7f'))
            << "bytes written past what was taken";
      } else {
        ring.Release();
        model.clear();
      }
      EXPECT_EQ(ring.size(), model.size());
      EXPECT_EQ(ring.room(), c.capacity - model.size());
    }
  }
}

}  // namespace
