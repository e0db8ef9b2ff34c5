/*
 * Logs in through a client plugin whose reply is a password scramble made from a seed left on the
 * handle. UseNativeFallback registers the plugin, stores the seed's address and selects the
 * method; during the connect the library calls Authenticate, which reads the address back and
 * writes the scramble.
 */
#include "conn/native_fallback.h"

#include "conn/client_plugins.h"
#include "util/sha1.h"

namespace tavrick::conn {
namespace {

// The handle's seed, kept as user data of the handle.
constexpr const char* kSeedKey = "tavrick.greeting_seed";

int Authenticate(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
  void* seed = nullptr;
  // The option carries the address of a std::string, so the cast below must match the type
  // UseNativeFallback stored.
  if (mysql_get_optionv(mysql, MARIADB_OPT_USERDATA, const_cast<char*>(kSeedKey), &seed) != 0 || !seed)
    return CR_ERROR;
  std::string reply = NativeScramble(mysql->passwd ? mysql->passwd : "", *static_cast<const std::string*>(seed));
  // The first packet written is the login packet itself, with this reply.
  if (vio->write_packet(vio, reinterpret_cast<const unsigned char*>(reply.data()), static_cast<int>(reply.size())))
    return CR_ERROR;
  return CR_OK;
}

st_mysql_client_plugin_AUTHENTICATION plugin =
    AuthPlugin(kNativeFallbackMethod, "native password scramble of the greeting's seed", Authenticate);

}  // namespace

std::string NativeScramble(std::string_view password, std::string_view seed) {
  if (password.empty()) return "";
  Sha1Digest stage1 = Sha1(password);
  // Hashes the 20 raw bytes of stage1, not their hex text.
  Sha1Digest stage2 = Sha1(std::string_view(reinterpret_cast<const char*>(stage1.data()), stage1.size()));
  std::string salted(seed);
  salted.append(reinterpret_cast<const char*>(stage2.data()), stage2.size());
  Sha1Digest mix = Sha1(salted);
  std::string out(20, '\0');
  // Undoing the XOR needs mix, which takes the seed and stage2; the stage1 it yields must then
  // hash to stage2.
  for (size_t i = 0; i < 20; ++i) out[i] = static_cast<char>(stage1[i] ^ mix[i]);
  return out;
}

Status UseNativeFallback(MYSQL* mysql, const std::string& seed) {
  Status registered = RegisterAuthPlugin(mysql, plugin);
  if (!registered.ok()) return registered;
  if (mysql_optionsv(mysql, MARIADB_OPT_USERDATA, const_cast<char*>(kSeedKey),
                     const_cast<void*>(static_cast<const void*>(&seed))) != 0 ||
      mysql_optionsv(mysql, MYSQL_DEFAULT_AUTH, kNativeFallbackMethod) != 0)
    return Status::Error("cannot set the native password fallback");
  return Status();
}

}  // namespace tavrick::conn
