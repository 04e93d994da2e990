#include "platform/abridor.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace pratovia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in `xdg-open` first in PATH that writes its arguments, one per line, to a file, and
// a session bus address where no bus listens (unless a test sets another).
class AbridorReal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    pasta = fs::temp_directory_path() / ("pratovia-abridor-" + std::to_string(rd()));
    fs::create_directories(pasta / "bin");
    registo = pasta / "argv.txt";
    const fs::path script = pasta / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                          << (pasta / "tmp.txt").string() << "'\n"
                          << "mv '" << (pasta / "tmp.txt").string() << "' '" << registo.string()
                          << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    guardar("PATH", (pasta / "bin").string() + ":" + std::getenv("PATH"));
    guardar("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (pasta / "sem-bus").string());
  }
  void TearDown() override {
    for (const auto& [nome, valor] : antigos) {
      if (valor)
        setenv(nome.c_str(), valor->c_str(), 1);
      else
        unsetenv(nome.c_str());
    }
    std::error_code ec;
    fs::remove_all(pasta, ec);
  }
  void guardar(const std::string& nome, const std::string& valor) {
    const char* antes = std::getenv(nome.c_str());
    antigos.emplace_back(nome, antes ? std::optional<std::string>(antes) : std::nullopt);
    setenv(nome.c_str(), valor.c_str(), 1);
  }
  // The arguments the stand-in received, once it has run.
  std::optional<std::string> argumentos() {
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(registo)) {
        std::stringstream s;
        s << std::ifstream(registo).rdbuf();
        fs::remove(registo);
        return s.str();
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  fs::path pasta;
  fs::path registo;
  std::vector<std::pair<std::string, std::optional<std::string>>> antigos;
};

TEST_F(AbridorReal, TheTargetReachesTheOpenerAsOneArgument) {
  auto a = criar_abridor_sistema();
  ASSERT_TRUE(a->abrir("https://pratovia.ao/a b?c=$(id)&d=`id`;e"));
  EXPECT_EQ(argumentos(), "https://pratovia.ao/a b?c=$(id)&d=`id`;e\n");
  // A name that would read as an option is made a relative path.
  ASSERT_TRUE(a->abrir("-nome"));
  EXPECT_EQ(argumentos(), "./-nome\n");
}

TEST_F(AbridorReal, AMissingOpenerIsProgramNotFound) {
  auto a = criar_abridor_sistema({.programa = "pratovia-sem-este-programa"});
  auto r = a->abrir("https://pratovia.ao");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "program not found");
  const fs::path nao_executavel = pasta / "bin" / "nao-executavel";
  std::ofstream(nao_executavel) << "x";
  auto b = criar_abridor_sistema({.programa = nao_executavel.string()});
  auto r2 = b->abrir("x");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "Permission denied (os error 13)");
}

TEST_F(AbridorReal, WithoutAFileManagerOnTheBusTheFolderIsOpened) {
  auto a = criar_abridor_sistema();
  const fs::path ficheiro = pasta / "Faturas" / "fatura 1.pdf";
  ASSERT_TRUE(a->mostrar_item(ficheiro));
  EXPECT_EQ(argumentos(), (pasta / "Faturas").string() + "\n");
}

// A private session bus with a stand-in file manager that records what ShowItems receives.
class GestorFicheirosFalso {
 public:
  explicit GestorFicheirosFalso(const fs::path& pasta) {
    endereco = "unix:path=" + (pasta / "bus").string();
    std::vector<std::string> argv = {"dbus-daemon", "--session", "--nofork",
                                     "--address=" + endereco};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, args.data(), environ) != 0) return;
    for (int i = 0; i < 500 && !fs::exists(pasta / "bus"); ++i) std::this_thread::sleep_for(10ms);

    contexto_ = g_main_context_new();
    g_main_context_push_thread_default(contexto_);
    GError* erro = nullptr;
    ligacao_ = g_dbus_connection_new_for_address_sync(
        endereco.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &erro);
    if (ligacao_) {
      GDBusNodeInfo* no = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
          "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' "
          "direction='in'/></method></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable tabela = {
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
              GVariant* parametros, GDBusMethodInvocation* chamada, gpointer dados) {
            auto* eu = static_cast<GestorFicheirosFalso*>(dados);
            const gchar** uris = nullptr;
            const gchar* arranque = nullptr;
            g_variant_get(parametros, "(^a&s&s)", &uris, &arranque);
            {
              std::lock_guard bloqueio(eu->mutex_);
              for (auto** u = uris; u && *u; ++u) eu->uris_.emplace_back(*u);
            }
            g_free(uris);
            g_dbus_method_invocation_return_value(chamada, nullptr);
          },
          nullptr,
          nullptr,
          {}};
      g_dbus_connection_register_object(ligacao_, "/org/freedesktop/FileManager1",
                                        no->interfaces[0], &tabela, this, nullptr, nullptr);
      g_dbus_node_info_unref(no);
      GVariant* r = g_dbus_connection_call_sync(
          ligacao_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        pronto = true;
        g_variant_unref(r);
      }
    }
    g_clear_error(&erro);
    g_main_context_pop_thread_default(contexto_);
    fio_ = std::thread([this] {
      while (!parar_) g_main_context_iteration(contexto_, TRUE);
    });
  }
  ~GestorFicheirosFalso() {
    parar_ = true;
    if (contexto_) g_main_context_wakeup(contexto_);
    if (fio_.joinable()) fio_.join();
    if (ligacao_) {
      g_dbus_connection_close_sync(ligacao_, nullptr, nullptr);
      g_object_unref(ligacao_);
    }
    if (contexto_) g_main_context_unref(contexto_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::vector<std::string> uris() {
    std::lock_guard bloqueio(mutex_);
    return uris_;
  }

  std::string endereco;
  bool pronto = false;

 private:
  pid_t pid_ = -1;
  GMainContext* contexto_ = nullptr;
  GDBusConnection* ligacao_ = nullptr;
  std::thread fio_;
  std::atomic<bool> parar_{false};
  std::mutex mutex_;
  std::vector<std::string> uris_;
};

TEST_F(AbridorReal, AFileManagerOnTheBusShowsTheItemSelected) {
  GestorFicheirosFalso gestor(pasta);
  ASSERT_TRUE(gestor.pronto);
  setenv("DBUS_SESSION_BUS_ADDRESS", gestor.endereco.c_str(), 1);
  auto a = criar_abridor_sistema();
  const fs::path ficheiro = pasta / "Faturas" / "fatura 1.pdf";
  ASSERT_TRUE(a->mostrar_item(ficheiro));
  EXPECT_EQ(gestor.uris(),
            std::vector<std::string>{"file://" + (pasta / "Faturas").string() + "/fatura%201.pdf"});
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(registo));  // the folder was not opened as well
}

}  // namespace
}  // namespace pratovia
