#include "platform/abridor.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/descritores.hpp"

extern char** environ;

namespace pratovia {
namespace {

std::string texto_erro_sistema(int codigo) {
  if (codigo == ENOENT) return "program not found";
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* texto = strerror_r(codigo, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", texto, codigo);
}

// An argument that begins with "-" would be read by the opener as an option.
std::string como_argumento(const std::string& alvo) {
  if (!alvo.empty() && alvo.front() == '-') return "./" + alvo;
  return alvo;
}

class AbridorSistema final : public Abridor {
 public:
  explicit AbridorSistema(OpcoesAbridorSistema opcoes) : opcoes_(std::move(opcoes)) {}

  ResultadoArranque abrir(const std::string& alvo) override {
    return iniciar_processo({opcoes_.programa, como_argumento(alvo)});
  }

  ResultadoArranque mostrar_item(const std::filesystem::path& item) override {
    std::error_code ec;
    std::filesystem::path absoluto = std::filesystem::absolute(item, ec);
    if (ec) absoluto = item;
    if (pedir_show_items(absoluto)) return {};
    std::filesystem::path pasta = absoluto.parent_path();
    if (pasta.empty()) pasta = ".";
    return abrir(pasta.string());
  }

 private:
  // org.freedesktop.FileManager1.ShowItems on the session bus; false when no bus or no file
  // manager answers in time.
  bool pedir_show_items(const std::filesystem::path& item) {
    bool mostrado = false;
    // A synchronous D-Bus call makes a descriptor, and GLib ends the process when it cannot:
    // with none to spare, the folder is opened instead.
    (void)plataforma::com_descritores_para_glib([&] { mostrado = chamar_show_items(item); });
    return mostrado;
  }

  bool chamar_show_items(const std::filesystem::path& item) {
    GError* erro = nullptr;
    gchar* uri = g_filename_to_uri(item.c_str(), nullptr, &erro);
    if (!uri) {
      g_clear_error(&erro);
      return false;
    }
    GDBusConnection* ligacao = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &erro);
    if (!ligacao) {
      g_clear_error(&erro);
      g_free(uri);
      return false;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    GVariant* resposta = g_dbus_connection_call_sync(
        ligacao, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, opcoes_.tempo_limite_dbus_ms, nullptr, &erro);
    g_free(uri);
    g_object_unref(ligacao);
    if (!resposta) {
      g_clear_error(&erro);
      return false;
    }
    g_variant_unref(resposta);
    return true;
  }

  OpcoesAbridorSistema opcoes_;
};

struct AbridorAtual {
  std::mutex mutex;
  std::shared_ptr<Abridor> abridor;
};

AbridorAtual& atual() {
  static AbridorAtual a;
  return a;
}

}  // namespace

ResultadoArranque iniciar_processo(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(texto_erro_sistema(EINVAL));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  // The listening socket and the data file must not outlive us in a browser process.
  posix_spawn_file_actions_addclosefrom_np(&acoes, 3);
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  // A child of its own process group does not get the terminal's signals meant for us.
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&atributos, 0);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &acoes, &atributos, args.data(), environ);
  posix_spawnattr_destroy(&atributos);
  posix_spawn_file_actions_destroy(&acoes);
  if (rc != 0) return std::unexpected(texto_erro_sistema(rc));

  // Nobody waits for the opener; reap it so it leaves no zombie behind.
  std::thread([pid] {
    int estado = 0;
    while (waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::shared_ptr<Abridor> criar_abridor_sistema(OpcoesAbridorSistema opcoes) {
  return std::make_shared<AbridorSistema>(std::move(opcoes));
}

std::shared_ptr<Abridor> abridor() {
  auto& a = atual();
  std::lock_guard bloqueio(a.mutex);
  if (!a.abridor) a.abridor = criar_abridor_sistema();
  return a.abridor;
}

void usar_abridor(std::shared_ptr<Abridor> novo) {
  auto& a = atual();
  std::lock_guard bloqueio(a.mutex);
  a.abridor = std::move(novo);
}

}  // namespace pratovia
