// A small editor over fixture data that drives every widget: the form over
// fields of each kind (with its list editor, picker, flags list and line
// editor), a message box from an action field and yes/no questions. The unit
// tests run it over a scripted terminal; kestrove_ui_demo runs it over a real
// one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <vector>

#include "term/term.hpp"
#include "term/ui.hpp"

namespace kestrove::demo {

struct DemoOutcome {
  bool opened = false;       // the terminal could host the screen
  bool kept = false;         // the sysop answered yes to keeping the changes
  std::vector<Field> fields; // as they were when the form was left
};

// The fixture fields, one or more of every kind.
std::vector<Field> demo_fields();

// Runs the demo editor on the terminal until the sysop leaves it. A terminal
// failure closes the screen and is thrown on.
boost::asio::awaitable<DemoOutcome> ui_demo(Term& t);

}  // namespace kestrove::demo
