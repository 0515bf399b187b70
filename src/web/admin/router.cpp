#include "web/admin/admin.hpp"
#include "web/admin/files.hpp"
#include "web/admin/pages.hpp"
#include "web/web.hpp"

namespace kestrove {

WebRouter admin_router() {
  WebRouter r;
  r.add("GET", "/admin", dashboard_page);
  r.add("GET", "/admin/log", log_page);
  r.add("GET", "/admin/doors", doors_page);
  r.add("GET", "/admin/blocked", blocked_page);
  r.add("POST", "/admin/blocked", form_handler<web::IpForm>(blocked_post));
  r.add("POST", "/admin/kick", form_handler<web::NodeForm>(kick_post));
  r.add("POST", "/admin/job", form_handler<web::JobForm>(job_post));
  r.add("GET", "/admin/screens", screens_page);
  r.add("GET", "/admin/screen", query_handler<web::ScreenQ>(screen_view));
  r.add("POST", "/admin/screens/upload", screen_upload);
  r.add("POST", "/admin/screens/delete", form_handler<web::NameForm>(screen_delete));
  r.add("GET", "/admin/users", users_page);
  r.add("GET", "/admin/user", query_handler<web::UserQ>(user_page));
  r.add("POST", "/admin/user", form_handler<web::UserForm>(user_save));
  add_file_admin_routes(r);
  return r;
}

}  // namespace kestrove
