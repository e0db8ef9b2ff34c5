#include "conn/client_plugins.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

namespace tavrick::conn {
namespace {

constexpr std::string_view kClearText = "mysql_clear_password";
constexpr const char* kRefused[] = {"client_ed25519", "dialog", "mysql_clear_password"};

// The handle's MethodRefusal, kept as user data of the handle.
constexpr const char* kRefusalKey = "tavrick.method_refusal";

// As the library's own clear-text method sends it: the password and its NUL.
int SendClearText(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
  const char* password = mysql->passwd ? mysql->passwd : "";
  int size = static_cast<int>(std::strlen(password)) + 1;
  return vio->write_packet(vio, reinterpret_cast<const unsigned char*>(password), size) ? CR_ERROR : CR_OK;
}

// The plugin API passes no plugin to its login step, so each name gets a
// function of its own.
template <size_t I>
int Refuse(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
  void* data = nullptr;
  if (mysql_get_optionv(mysql, MARIADB_OPT_USERDATA, const_cast<char*>(kRefusalKey), &data) != 0) data = nullptr;
  // A handle that is not the tool's login gets the refusal alone.
  auto* refusal = static_cast<MethodRefusal*>(data);
  if (refusal && refusal->clear_text_allowed && kRefused[I] == kClearText) return SendClearText(vio, mysql);
  if (refusal) refusal->method = kRefused[I];
  return CR_ERROR;
}

template <size_t... I>
auto RefusalPlugins(std::index_sequence<I...>) {
  return std::array{AuthPlugin(kRefused[I], "refuses a login method the tool does not use", Refuse<I>)...};
}

auto refusal_plugins = RefusalPlugins(std::make_index_sequence<std::size(kRefused)>());

}  // namespace

Status RegisterAuthPlugin(MYSQL* mysql, st_mysql_client_plugin_AUTHENTICATION& plugin) {
  static std::mutex mu;
  static std::map<const void*, std::string> failures;  // empty text: registered
  std::lock_guard<std::mutex> lock(mu);
  auto [it, first] = failures.try_emplace(&plugin);
  if (first) {
    auto* p = reinterpret_cast<st_mysql_client_plugin*>(&plugin);
    if (mysql_client_register_plugin(mysql, p) != p) {
      it->second = mysql_error(mysql);
      if (it->second.empty()) it->second = "not registered";
    }
  }
  if (it->second.empty()) return Status();
  return Status::Error(std::string("cannot register the login method ") + plugin.name + ": " + it->second);
}

Result<std::string> UseMethodRefusals(MYSQL* mysql, MethodRefusal& refusal) {
  if (mysql_optionsv(mysql, MARIADB_OPT_USERDATA, const_cast<char*>(kRefusalKey), static_cast<void*>(&refusal)) != 0)
    return Status::Error("cannot set the refusal of login methods");
  std::string names;
  for (st_mysql_client_plugin_AUTHENTICATION& plugin : refusal_plugins) {
    if (!RegisterAuthPlugin(mysql, plugin).ok()) continue;
    if (!names.empty()) names += ',';
    names += plugin.name;
  }
  return names;
}

}  // namespace tavrick::conn
