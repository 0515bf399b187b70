/*
 * Checks how an error and the contexts wrapped around it become text: a report of several lines, a
 * joined form, and the plain words of exceptions of other types. Layers are added from the inside
 * out and printed from the outside in. Foreign exceptions are thrown through with_context, and the
 * Error that comes out is compared by its joined text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "base/error.hpp"

using kestrove::Error;

TEST(ErrorReport, PrintsCausesOutermostFirst) {
  struct Case {
    std::vector<std::string> layers;  // innermost first, as they are added
    std::string report;
    std::string joined;
  };
  // A single cause is indented by four spaces and has no number; two or more are numbered from 0.
  // Further lines of a cause align with its text, so under "    1: x" the "y" stands after seven
  // spaces.
  const Case cases[] = {
      {{"boom"}, "Error: boom\n", "boom"},
      {{"No such file", "BBS folder /x"},
       "Error: BBS folder /x\n\nCaused by:\n    No such file\n", "BBS folder /x: No such file"},
      {{"bad", "in a.toml", "reading"},
       "Error: reading\n\nCaused by:\n    0: in a.toml\n    1: bad\n", "reading: in a.toml: bad"},
      // A cause of several lines stays readable under its first line.
      {{"at line 1\n  |\nbad", "in a.toml"},
       "Error: in a.toml\n\nCaused by:\n    at line 1\n      |\n    bad\n", "in a.toml: at line 1\n  |\nbad"},
      {{"x\ny", "b", "a"}, "Error: a\n\nCaused by:\n    0: b\n    1: x\n       y\n", "a: b: x\ny"},
  };
  for (const auto& c : cases) {
    // The first layer makes the Error and each later one wraps it, so the last layer of a case
    // heads the report.
    Error e(c.layers[0]);
    for (size_t i = 1; i < c.layers.size(); ++i) e.context(c.layers[i]);
    EXPECT_EQ(kestrove::error_report(e), c.report);
    EXPECT_EQ(e.joined(), c.joined);
  }
}

TEST(ErrorContext, WrapsForeignExceptions) {
  try {
    kestrove::with_context("writing f", [] { throw std::runtime_error("disk full"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "writing f: disk full");
    // Wrapping an ordinary failure does not turn it into the end of a call; only the hung_up error
    // below reports that.
    EXPECT_FALSE(e.ends_call());
  }
  EXPECT_TRUE(Error::hung_up().ends_call());
}

TEST(ErrorWords, NoSourceLocationOfTheLibrary) {
  // A boost system_error raised by the library names the source line it
  // came from; callers and peers get the error's own words only.
  static constexpr boost::source_location here = BOOST_CURRENT_LOCATION;
  // The error_code keeps a pointer to the location, not a copy, so the location has to be static
  // to outlive every copy of the error.
  const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category(), &here);
  struct Case {
    const char* what;
    boost::system::system_error error;
    std::string words;
  };
  const Case cases[] = {
      {"bare", boost::system::system_error(refused), "Connection refused"},
      {"with its context", boost::system::system_error(refused, "connect"), "connect: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Makes sure what() really carries the location; without it the comparisons below would pass
    // with nothing removed.
    ASSERT_NE(std::string(c.error.what()).find("error_test.cpp"), std::string::npos) << c.error.what();
    EXPECT_EQ(kestrove::error_words(c.error), c.words);
    EXPECT_EQ(kestrove::to_error(c.error).joined(), c.words);
    try {
      kestrove::with_context("sending", [&] { throw c.error; });
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.joined(), "sending: " + c.words);
    }
  }
  // Anything else keeps what() whole, an Error its chain.
  EXPECT_EQ(kestrove::error_words(std::runtime_error("disk [full]")), "disk [full]");
  EXPECT_EQ(kestrove::error_words(Error("inner").with("outer")), "outer: inner");
}
