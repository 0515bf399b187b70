// The features' per-call state on the session: made on first use, one per
// type, kept until the session ends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/session.hpp"
#include "tests/support/scripted_stream.hpp"

namespace kestrove {
namespace {

// Two features' states; the second tells when it is destroyed.
struct FirstState {
  int value = 0;
  std::string text;
};
struct SecondState {
  int value = 0;
  bool* gone = nullptr;
  ~SecondState() {
    if (gone) *gone = true;
  }
};

std::unique_ptr<Session> new_session() {
  return std::make_unique<Session>(std::make_unique<ScriptedStream>(std::vector<ScriptedStream::Chunk>{}));
}

TEST(SessionState, MadeOnFirstUseAndKeptPerType) {
  auto s = new_session();
  const Session& view = *s;
  // Asking without making finds nothing, and makes nothing.
  EXPECT_EQ(view.state_if<FirstState>(), nullptr);
  EXPECT_EQ(view.state_if<FirstState>(), nullptr);

  FirstState& first = s->state<FirstState>();
  EXPECT_EQ(first.value, 0);
  EXPECT_EQ(first.text, "");
  first.value = 7;
  first.text = "kept";
  // The other type is still unmade, and its own once made.
  EXPECT_EQ(view.state_if<SecondState>(), nullptr);
  SecondState& second = s->state<SecondState>();
  EXPECT_EQ(second.value, 0);
  second.value = 9;

  // Each later ask gives the same object with what was kept in it, the
  // pointers staying valid as more types are added.
  struct Case {
    const char* what;
    int first_value;
    int second_value;
  };
  for (const Case& c : std::vector<Case>{{"after both", 7, 9}, {"after a change", 8, 10}}) {
    EXPECT_EQ(&s->state<FirstState>(), &first) << c.what;
    EXPECT_EQ(view.state_if<FirstState>(), &first) << c.what;
    EXPECT_EQ(&s->state<SecondState>(), &second) << c.what;
    EXPECT_EQ(s->state<FirstState>().value, c.first_value) << c.what;
    EXPECT_EQ(s->state<SecondState>().value, c.second_value) << c.what;
    EXPECT_EQ(s->state<FirstState>().text, "kept") << c.what;
    ++first.value;
    ++second.value;
  }
}

TEST(SessionState, EachSessionHasItsOwnAndEndsWithIt) {
  bool gone = false;
  auto a = new_session();
  auto b = new_session();
  a->state<SecondState>().gone = &gone;
  a->state<SecondState>().value = 1;
  EXPECT_EQ(static_cast<const Session&>(*b).state_if<SecondState>(), nullptr);
  EXPECT_EQ(b->state<SecondState>().value, 0);
  b.reset();
  EXPECT_FALSE(gone);
  EXPECT_EQ(a->state<SecondState>().value, 1);
  a.reset();
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace kestrove
