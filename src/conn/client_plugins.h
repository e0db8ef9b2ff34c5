// Login methods of the tool's own, registered with the client library.
//
// The library looks a method up among the plugins registered in the process
// before it loads one from its plugin directory. That is how the tool
// answers a method itself: the native fallback, and the refusal of the
// methods it will not use.
#pragma once

#include <mysql.h>
#include <mysql/client_plugin.h>

#include <string>

#include "util/status.h"

namespace tavrick::conn {

// An authentication plugin of the tool's whose login step is `step`.
constexpr st_mysql_client_plugin_AUTHENTICATION AuthPlugin(const char* name, const char* description,
                                                           int (*step)(MYSQL_PLUGIN_VIO*, MYSQL*)) {
  return {MYSQL_CLIENT_AUTHENTICATION_PLUGIN,
          MYSQL_CLIENT_AUTHENTICATION_PLUGIN_INTERFACE_VERSION,
          name,
          "tavrick-unifier",
          description,
          {1, 0, 0},
          "GPL",
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          step};
}

// Registers `plugin` in the process the first time it is given; later calls
// give the first call's outcome. Fails when the library already holds a
// method of that name (it never replaces one).
Status RegisterAuthPlugin(MYSQL* mysql, st_mysql_client_plugin_AUTHENTICATION& plugin);

// The methods the tool will not use and the library does not build in
// (client_ed25519, dialog, and mysql_clear_password unless allowed) are
// registered under their own names with a login step that notes the name
// and fails before anything is sent. The library's own refusal of a method
// names none, and the request that names it cannot be read off the socket
// under TLS or when the library reads it first; this one runs on every
// transport and at every timing.
struct MethodRefusal {
  // The clear-text method then logs in as the library's own would.
  bool clear_text_allowed = false;
  // The method the server asked for and the tool refused, once it did.
  std::string method;
};

// Makes the refusals answer for `mysql`, not yet connected; `refusal` must
// outlive the connect. Gives the methods that are answered so, comma
// separated: the library checks its list of allowed methods before it looks
// a method up, so these must be on the handle's list. A method whose
// refusal could not be registered is left off, and the library refuses it
// by the list as before.
Result<std::string> UseMethodRefusals(MYSQL* mysql, MethodRefusal& refusal);

}  // namespace tavrick::conn
