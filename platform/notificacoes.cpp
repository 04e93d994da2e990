#include "platform/notificacoes.hpp"

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "platform/descritores.hpp"

namespace pratovia::plataforma {

namespace {

constexpr const char* NOME_SERVIDOR = "org.freedesktop.Notifications";
constexpr const char* CAMINHO_SERVIDOR = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE_SERVIDOR = "org.freedesktop.Notifications";
// A server that has not answered by then is taken as one that will not (libnotify waits 25 s,
// and made the caller wait with it).
constexpr int PRAZO_MS = 10000;

using Tratador = std::function<void(const std::string&)>;

// The server's error without GDBus's "GDBus.Error:<name>: " prefix.
std::string texto_erro(GError* erro) {
  if (erro == nullptr) return "notificação não mostrada";
  g_dbus_error_strip_remote_error(erro);
  std::string texto = erro->message;
  g_error_free(erro);
  return texto;
}

// Everything lives on the main thread: the calls are made there and their answers, the name's
// changes and the buttons pressed come through its main loop.
struct Estado : std::enable_shared_from_this<Estado> {
  std::string nome_app;
  GDBusConnection* ligacao = nullptr;
  std::string erro_ligacao;
  GCancellable* cancelar = nullptr;
  guint vigia_nome = 0;
  guint sinal_acao = 0;

  // The unique name of the server that owns the name now; empty when none does.
  std::string dono;
  bool visto = false;  // the watcher has said whether a server is there
  // Ids are the server's: a new server starts afresh.
  std::uint64_t servidor = 0;

  // What the server said of its buttons; nothing while that is not known.
  std::optional<bool> acoes;
  bool a_perguntar = false;
  // Only the last question counts: an answer from a server that has gone since is stale.
  std::uint64_t perguntas = 0;

  struct Aviso {
    std::uint32_t id = 0;  // on screen, once the server answered
    Tratador ao_acao;
  };
  std::map<std::string, Aviso> avisos;

  ~Estado() {
    if (cancelar) g_cancellable_cancel(cancelar);
    if (ligacao) {
      if (vigia_nome) g_bus_unwatch_name(vigia_nome);
      if (sinal_acao) g_dbus_connection_signal_unsubscribe(ligacao, sinal_acao);
      g_object_unref(ligacao);
    }
    if (cancelar) g_object_unref(cancelar);
  }

  // A weak handle for GLib's user data: a callback that comes after the notifier is gone does
  // nothing.
  gpointer alca() { return new std::weak_ptr<Estado>(weak_from_this()); }
  static void largar_alca(gpointer dados) { delete static_cast<std::weak_ptr<Estado>*>(dados); }
  static std::shared_ptr<Estado> de(gpointer dados) {
    return static_cast<std::weak_ptr<Estado>*>(dados)->lock();
  }

  void iniciar(std::string nome) {
    nome_app = std::move(nome);
    GError* erro = nullptr;
    // The shared connection, made at start while descriptors are plenty.
    const bool com_descritores = com_descritores_para_glib(
        [&] { ligacao = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &erro); });
    if (!com_descritores) {
      erro_ligacao = std::string(ERRO_SEM_DESCRITORES);
      return;
    }
    if (ligacao == nullptr) {
      erro_ligacao = "sem barramento de sessão: " + texto_erro(erro);
      return;
    }
    cancelar = g_cancellable_new();
    sinal_acao = g_dbus_connection_signal_subscribe(
        ligacao, NOME_SERVIDOR, INTERFACE_SERVIDOR, "ActionInvoked", CAMINHO_SERVIDOR, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Estado::acionada, alca(), &Estado::largar_alca);
    vigia_nome = g_bus_watch_name_on_connection(ligacao, NOME_SERVIDOR,
                                                G_BUS_NAME_WATCHER_FLAGS_NONE, &Estado::apareceu,
                                                &Estado::desapareceu, alca(), &Estado::largar_alca);
    // Asked now rather than when the watcher has found the server: the answer is then in by the
    // time the window can be closed.
    perguntar();
  }

  // ---- the server and its capabilities ----

  void novo_servidor(std::string novo_dono) {
    dono = std::move(novo_dono);
    ++servidor;
    for (auto& [chave, aviso] : avisos) aviso.id = 0;
    acoes.reset();
    a_perguntar = false;
    ++perguntas;  // an answer still on its way is stale
  }

  static void apareceu(GDBusConnection*, const gchar*, const gchar* dono, gpointer dados) {
    auto e = de(dados);
    if (!e) return;
    const bool primeira = !e->visto;
    e->visto = true;
    // The question asked at start went to this server (answered already, or on its way).
    if (primeira && (e->a_perguntar || e->acoes)) {
      e->dono = dono;
      return;
    }
    e->novo_servidor(dono);
    e->perguntar();
  }

  static void desapareceu(GDBusConnection*, const gchar*, gpointer dados) {
    auto e = de(dados);
    if (!e) return;
    const bool primeira = !e->visto;
    e->visto = true;
    // Where the server is started on demand nobody owns the name at first, and the question
    // asked at start starts it, as a first notification would.
    if (primeira) return;
    e->novo_servidor({});
  }

  struct Pergunta {
    std::weak_ptr<Estado> estado;
    std::uint64_t numero;
  };

  void perguntar() {
    a_perguntar = true;
    g_dbus_connection_call(ligacao, NOME_SERVIDOR, CAMINHO_SERVIDOR, INTERFACE_SERVIDOR,
                           "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                           G_DBUS_CALL_FLAGS_NONE, PRAZO_MS, cancelar, &Estado::respondida,
                           new Pergunta{weak_from_this(), ++perguntas});
  }

  static void respondida(GObject* fonte, GAsyncResult* resultado, gpointer dados) {
    std::unique_ptr<Pergunta> pergunta(static_cast<Pergunta*>(dados));
    GVariant* resposta =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(fonte), resultado, nullptr);
    std::optional<bool> com_botoes;
    if (resposta) {
      com_botoes = false;
      GVariantIter* capacidades = nullptr;
      const gchar* capacidade = nullptr;
      g_variant_get(resposta, "(as)", &capacidades);
      while (g_variant_iter_loop(capacidades, "&s", &capacidade))
        if (g_strcmp0(capacidade, "actions") == 0) com_botoes = true;
      g_variant_iter_free(capacidades);
      g_variant_unref(resposta);
    }
    auto e = pergunta->estado.lock();
    if (!e || pergunta->numero != e->perguntas) return;
    e->a_perguntar = false;
    e->acoes = com_botoes;
  }

  bool aceita_acoes() {
    // A question that went unanswered is asked again, for the closes to come.
    if (!acoes && !a_perguntar && ligacao) perguntar();
    return acoes.value_or(false);
  }

  // ---- showing ----

  struct Envio {
    std::weak_ptr<Estado> estado;
    std::string chave;
    std::uint64_t servidor;
    Tratador ao_falhar;
  };

  std::expected<void, std::string> enviar(const std::string& chave, const std::string& titulo,
                                          const std::string& corpo,
                                          const std::vector<AcaoNotificacao>& botoes,
                                          Tratador ao_acao, Tratador ao_falhar) {
    if (ligacao == nullptr) return std::unexpected(erro_ligacao);
    std::uint32_t substitui = 0;
    if (!chave.empty()) {
      // The id of the one on screen: the server replaces it in place.
      Aviso& aviso = avisos[chave];
      substitui = aviso.id;
      aviso.ao_acao = std::move(ao_acao);
    }
    GVariantBuilder acoes_notificacao;
    g_variant_builder_init(&acoes_notificacao, G_VARIANT_TYPE("as"));
    for (const auto& b : botoes) {
      g_variant_builder_add(&acoes_notificacao, "s", b.id.c_str());
      g_variant_builder_add(&acoes_notificacao, "s", b.texto.c_str());
    }
    GVariantBuilder dicas;
    g_variant_builder_init(&dicas, G_VARIANT_TYPE("a{sv}"));
    // No icon and the server's own display time.
    GVariant* parametros =
        g_variant_new("(susssasa{sv}i)", nome_app.c_str(), substitui, "", titulo.c_str(),
                      corpo.c_str(), &acoes_notificacao, &dicas, -1);
    g_dbus_connection_call(ligacao, NOME_SERVIDOR, CAMINHO_SERVIDOR, INTERFACE_SERVIDOR, "Notify",
                           parametros, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, PRAZO_MS,
                           cancelar, &Estado::enviada,
                           new Envio{weak_from_this(), chave, servidor, std::move(ao_falhar)});
    return {};
  }

  static void enviada(GObject* fonte, GAsyncResult* resultado, gpointer dados) {
    std::unique_ptr<Envio> envio(static_cast<Envio*>(dados));
    GError* erro = nullptr;
    GVariant* resposta = g_dbus_connection_call_finish(G_DBUS_CONNECTION(fonte), resultado, &erro);
    auto e = envio->estado.lock();
    if (resposta) {
      guint32 id = 0;
      g_variant_get(resposta, "(u)", &id);
      g_variant_unref(resposta);
      if (e && !envio->chave.empty() && envio->servidor == e->servidor)
        e->avisos[envio->chave].id = id;
      return;
    }
    const std::string texto = texto_erro(erro);
    if (e && envio->ao_falhar) envio->ao_falhar(texto);
  }

  // ActionInvoked (id, action): only from the server that owns the name, for a notice of ours.
  static void acionada(GDBusConnection*, const gchar* remetente, const gchar*, const gchar*,
                       const gchar*, GVariant* parametros, gpointer dados) {
    auto e = de(dados);
    if (!e || e->dono.empty() || g_strcmp0(remetente, e->dono.c_str()) != 0) return;
    if (!g_variant_is_of_type(parametros, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* acao = nullptr;
    g_variant_get(parametros, "(u&s)", &id, &acao);
    for (const auto& [chave, aviso] : e->avisos) {
      if (id == 0 || aviso.id != id) continue;
      // A copy: the handler may show the next notice, which replaces this one.
      if (auto tratador = aviso.ao_acao) tratador(acao);
      return;
    }
  }
};

class NotificadorDbus final : public Notificador {
 public:
  explicit NotificadorDbus(std::string nome) : estado_(std::make_shared<Estado>()) {
    estado_->iniciar(std::move(nome));
  }

  bool aceita_acoes() override { return estado_->aceita_acoes(); }

  std::expected<void, std::string> mostrar_aviso(const AvisoNotificacao& aviso) override {
    return estado_->enviar(aviso.chave, aviso.titulo, aviso.corpo, aviso.acoes, aviso.ao_acao,
                           aviso.ao_falhar);
  }

  std::expected<void, std::string> mostrar(const std::string& titulo,
                                           const std::string& corpo) override {
    return estado_->enviar({}, titulo, corpo, {}, {}, {});
  }

 private:
  std::shared_ptr<Estado> estado_;
};

}  // namespace

std::shared_ptr<Notificador> criar_notificador_dbus(std::string_view nome) {
  return std::make_shared<NotificadorDbus>(std::string(nome));
}

}  // namespace pratovia::plataforma
