/*
 * Splits a command line into words, fills placeholders inside them and runs the result without a
 * shell. Split first and fill second: a value put in afterwards is not scanned for quotes or
 * spaces, so the number of words stays the same. run_program takes the finished words and blocks
 * its thread until the child ends.
 */
#include "base/command_line.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kestrove {

std::optional<std::vector<std::string>> split_command_words(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  // Tracked apart from `cur`, so that a pair of quotes with nothing between them still gives an
  // empty word.
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is emptied before the next word.
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      cur.append(line.substr(i + 1, end - i - 1));
      // `i` lands on the closing quote and the loop steps past it without ending the word: a'b c'd
      // is the single word "ab cd".
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (;; ++j) {
        if (j >= line.size()) return std::nullopt;
        if (line[j] == '"') break;
        if (line[j] == '\\' && j + 1 < line.size() &&
            std::string_view("\"\\$`").find(line[j + 1]) != std::string_view::npos) {
          cur += line[++j];
          continue;
        }
        cur += line[j];
      }
      i = j;
    } else if (c == '\\' && i + 1 < line.size()) {
      // A backslash that ends the line has nothing to keep and falls to the branch below, which
      // takes it literally.
      cur += line[++i];
    } else {
      cur += c;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

std::vector<std::string> fill_command_words(std::vector<std::string> words,
                                            std::string_view placeholder, std::string_view value) {
  // An empty placeholder would match at `from` again and again without moving it, and the loop
  // below would not end.
  if (placeholder.empty()) return words;
  for (std::string& w : words) {
    std::string out;
    size_t from = 0;
    for (size_t at = w.find(placeholder); at != std::string::npos; at = w.find(placeholder, from)) {
      out.append(w, from, at - from).append(value);
      // The search goes on in the old word, past the placeholder, so a value that holds the
      // placeholder itself is not filled again.
      from = at + placeholder.size();
    }
    out.append(w, from, std::string::npos);
    w = std::move(out);
  }
  return words;
}

ProgramEnd run_program(const std::vector<std::string>& argv) {
  ProgramEnd end;
  if (argv.empty()) {
    end.error = std::make_error_code(std::errc::invalid_argument);
    return end;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Has to follow the opening of descriptor 1, which it copies.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // posix_spawnp returns its error number instead of setting errno.
    end.error = std::error_code(rc, std::generic_category());
    return end;
  }
  end.started = true;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      end.error = std::error_code(errno, std::generic_category());
      return end;
    }
  }
  // A child ended by signal 9 gives 128 + 9 = 137.
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) end.exit_code = 128 + WTERMSIG(status);
  return end;
}

}  // namespace kestrove
