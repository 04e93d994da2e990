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
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace pratovia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Environment variables set for one test and put back as they were afterwards.
class AmbienteTemporario {
 public:
  AmbienteTemporario() = default;
  AmbienteTemporario(const AmbienteTemporario&) = delete;
  AmbienteTemporario& operator=(const AmbienteTemporario&) = delete;
  ~AmbienteTemporario() {
    for (auto it = antigos_.rbegin(); it != antigos_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }
  void definir(const std::string& nome, const std::optional<std::string>& valor) {
    const char* antes = std::getenv(nome.c_str());
    antigos_.emplace_back(nome, antes ? std::optional<std::string>(antes) : std::nullopt);
    if (valor)
      setenv(nome.c_str(), valor->c_str(), 1);
    else
      unsetenv(nome.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> antigos_;
};

fs::path pasta_temporaria(std::string_view prefixo) {
  std::random_device rd;
  const fs::path p = fs::temp_directory_path() / (std::string(prefixo) + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

// A script that writes its arguments, one per line, to `registo` (renamed into place, so a
// reader never sees it half written).
void escrever_registador(const fs::path& script, const fs::path& registo) {
  const fs::path tmp = registo.string() + ".tmp";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << tmp.string()
                        << "'\n"
                        << "mv '" << tmp.string() << "' '" << registo.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
}

// What the recording script was given, once it has run; waits up to `prazo`.
std::optional<std::string> ler_registo(const fs::path& registo, std::chrono::seconds prazo) {
  const auto fim = std::chrono::steady_clock::now() + prazo;
  while (std::chrono::steady_clock::now() < fim) {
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

// A stand-in `xdg-open` first in PATH that writes its arguments, one per line, to a file, and
// a session bus address where no bus listens (unless a test sets another).
class AbridorReal : public ::testing::Test {
 protected:
  void SetUp() override {
    pasta = pasta_temporaria("pratovia-abridor-");
    fs::create_directories(pasta / "bin");
    registo = pasta / "argv.txt";
    escrever_registador(pasta / "bin" / "xdg-open", registo);
    guardar("PATH", (pasta / "bin").string() + ":" + std::getenv("PATH"));
    guardar("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (pasta / "sem-bus").string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(pasta, ec);
  }
  void guardar(const std::string& nome, const std::string& valor) { ambiente.definir(nome, valor); }
  // The arguments the stand-in received, once it has run.
  std::optional<std::string> argumentos() { return ler_registo(registo, 30s); }

  AmbienteTemporario ambiente;
  fs::path pasta;
  fs::path registo;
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

// The real `xdg-open` on its generic path (no desktop environment), with a handler of the
// test's own: a .desktop file in a private XDG data folder, made the default for PDFs, folders
// and https addresses by a private mimeapps.list, whose Exec records what it was given. Nothing
// of the machine's own applications or settings takes part.
class XdgOpenReal : public ::testing::Test {
 protected:
  void SetUp() override {
    pasta = pasta_temporaria("pratovia-xdg-open-");
    const fs::path dados = pasta / "dados";
    const fs::path configuracao = pasta / "configuracao";
    const fs::path vazia = pasta / "vazia";
    for (const auto& p : {dados / "applications", configuracao, vazia, pasta / "Faturas"})
      fs::create_directories(p);
    registo = pasta / "aberto.txt";
    const fs::path registador = pasta / "registar";
    escrever_registador(registador, registo);
    std::ofstream(dados / "applications" / "pratovia-registo.desktop")
        << "[Desktop Entry]\nType=Application\nName=Registo\nExec=" << registador.string()
        << " %f\nMimeType=application/pdf;inode/directory;x-scheme-handler/https;\n";
    std::ofstream(configuracao / "mimeapps.list")
        << "[Default Applications]\n"
        << "application/pdf=pratovia-registo.desktop\n"
        << "inode/directory=pratovia-registo.desktop\n"
        << "x-scheme-handler/https=pratovia-registo.desktop\n";
    ambiente.definir("XDG_DATA_HOME", dados.string());
    ambiente.definir("XDG_DATA_DIRS", vazia.string());
    ambiente.definir("XDG_CONFIG_HOME", configuracao.string());
    ambiente.definir("XDG_CONFIG_DIRS", vazia.string());
    // The generic method, whatever session the test runs in; it looks up MIME defaults only
    // when it believes a display is there, and never talks to it.
    ambiente.definir("XDG_CURRENT_DESKTOP", "X-Generic");
    ambiente.definir("DISPLAY", ":pratovia-teste");
    ambiente.definir("BROWSER", std::nullopt);
    // No file manager answers, so showing an item opens its folder.
    ambiente.definir("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (pasta / "sem-bus").string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(pasta, ec);
  }

  AmbienteTemporario ambiente;
  fs::path pasta;
  fs::path registo;
};

TEST_F(XdgOpenReal, FilesFoldersAndAddressesReachTheDefaultHandler) {
  const fs::path fatura = pasta / "Faturas" / "fatura 1.pdf";
  std::ofstream(fatura) << "%PDF-1.4\n%%EOF\n";
  auto a = criar_abridor_sistema();
  struct Caso {
    const char* nome;
    std::function<ResultadoArranque()> abrir;
    std::string recebido;
  };
  const std::vector<Caso> casos = {
      {"um PDF", [&] { return a->abrir(fatura.string()); }, fatura.string()},
      {"uma pasta", [&] { return a->abrir((pasta / "Faturas").string()); },
       (pasta / "Faturas").string()},
      {"mostrar um PDF abre a sua pasta", [&] { return a->mostrar_item(fatura); },
       (pasta / "Faturas").string()},
      {"um endereco https", [&] { return a->abrir("https://pratovia.ao/a b?c=1"); },
       "https://pratovia.ao/a b?c=1"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const auto r = c.abrir();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(ler_registo(registo, 120s), c.recebido + "\n");
  }
}

}  // namespace
}  // namespace pratovia
