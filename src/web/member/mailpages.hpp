// The member site's private mail pages and, after them, its file section
// and sign-up. Each runs the member session check first (sign-up runs the
// address checks instead).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "rules/msgs/msgbase.hpp"
#include "web/http.hpp"
#include "session/newuserq.hpp"
#include "web/records.hpp"

namespace kestrove {

struct WebState;

// ---- Mail ----

// The inbox's note for the `note` query value (exact match); may be empty.
std::string_view inbox_note_html(std::string_view note);
// The bar below one mail: "Your mail", and for its recipient Reply (when
// the sender can be answered) and Delete.
std::string mail_read_bar_html(const User& member, const Msg& m);

boost::asio::awaitable<HttpResponse> member_mail_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                      web::member::InboxQ q);
boost::asio::awaitable<HttpResponse> member_sent_mail_page(std::shared_ptr<WebState> st, const HttpRequest& req);
boost::asio::awaitable<HttpResponse> member_mail_read_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                           web::member::IdQ q);
boost::asio::awaitable<HttpResponse> member_mail_delete(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                        web::member::IdQ f);
boost::asio::awaitable<HttpResponse> member_mail_send_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                           web::member::MailQ q);
boost::asio::awaitable<HttpResponse> member_mail_send_submit(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                             web::member::PostForm f);

// ---- Files ----

// The stored name for the plain filename="..." of a download: printable
// ASCII and the space kept, a backslash or a double quote as "_", each
// other character (control, beyond ASCII) as one "_".
std::string ascii_download_name(std::string_view name);
// The Content-Disposition value of a download, or empty when it would hold
// a control byte.
std::string download_disposition(std::string_view name);
// The stretch of a download a Range header asks for: the whole file (no
// header, one this answer doesn't take, or a list of stretches), a part
// (`first`, `length` bytes, cut at the end of the file), or none that lies
// within the file.
struct DownloadRange {
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
  uint64_t first = 0;
  uint64_t length = 0;
};
DownloadRange download_range(std::optional<std::string_view> header, uint64_t size);
// The file's name or else its description, in lower case, holds the
// (lower-cased, not empty) needle.
bool file_search_hit(std::string_view needle, const FileRec& f);

boost::asio::awaitable<HttpResponse> member_files_page(std::shared_ptr<WebState> st, const HttpRequest& req);
boost::asio::awaitable<HttpResponse> member_file_area_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                           web::member::CodeForm q);
boost::asio::awaitable<HttpResponse> member_file_search_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                             web::member::SearchQ q);
boost::asio::awaitable<HttpResponse> member_file_download(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                          web::member::GetQ q);

// ---- Sign-up ----

// The whole sign-up page (visitor frame, status 200), with the error text
// when not empty and the form's entries filled in (never its passwords).
HttpResponse signup_form_html(const WebState& st, std::string_view error, const web::member::SignupForm& form);
// The fields of the sysop's questions, "q1", "q2" ... in file order, with
// the earlier answers filled in; empty without questions.
std::string signup_questions_html(const std::vector<Question>& questions,
                                  const std::map<std::string, std::string>& answers,
                                  std::string (*escape)(std::string_view));
// Every question's checked answer in question order, or the first refusal.
std::variant<std::vector<SignupAnswer>, std::string> collect_signup_answers(
    const std::vector<Question>& questions, const std::map<std::string, std::string>& answers);

boost::asio::awaitable<HttpResponse> member_signup_page(std::shared_ptr<WebState> st, const HttpRequest& req);
boost::asio::awaitable<HttpResponse> member_signup_submit(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                          web::member::SignupForm f);

}  // namespace kestrove
