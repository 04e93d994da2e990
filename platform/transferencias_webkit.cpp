/*
 * Routes the downloads a web view starts to the handler stored on that view, by way of GObject
 * signals. ao_comecar finds the handler and hangs on the download a state that its later signals
 * share. ao_decidir_destino puts the question off to the main loop, where responder_pedido asks
 * the handler and then sets the destination or cancels; ao_terminar reports the outcome. Each
 * state shares ownership of the handler, so changing the view's handler leaves downloads already
 * begun with the one they started with.
 */
#include "platform/transferencias_webkit.hpp"

#include <webkit2/webkit2.h>

#include <memory>
#include <utility>

#include "platform/pastas_privadas.hpp"

namespace pratovia::plataforma {
namespace {

constexpr const char* CHAVE_TRATADOR = "pratovia-tratador-transferencias";
constexpr const char* CHAVE_ESTADO = "pratovia-estado-transferencia";

using TratadorPartilhado = std::shared_ptr<TratadorTransferencia>;

// What one download keeps between its signals; freed with the download.
struct EstadoTransferencia {
  TratadorPartilhado tratador;
  bool falhou = false;
};

std::string url_de(WebKitDownload* transferencia) {
  WebKitURIRequest* pedido = webkit_download_get_request(transferencia);
  const char* uri = pedido ? webkit_uri_request_get_uri(pedido) : nullptr;
  return uri ? uri : "";
}

// Falls back to the home folder when no download folder is configured, where GLib gives null.
std::filesystem::path pasta_transferencias() {
  if (const char* p = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return p;
  return g_get_home_dir();
}

struct PedidoPendente {
  WebKitDownload* transferencia;  // one reference, released when answered
  // Owned by the download, so it stays valid just as long as the reference above is held.
  EstadoTransferencia* estado;
  std::string sugerido;
};

gboolean responder_pedido(gpointer dados) {
  std::unique_ptr<PedidoPendente> p(static_cast<PedidoPendente*>(dados));
  EventoTransferencia evento;
  evento.tipo = TipoTransferencia::pedida;
  evento.url = url_de(p->transferencia);
  evento.destino = pasta_transferencias() / std::filesystem::path(p->sugerido);
  if ((*p->estado->tratador)(evento)) {
    // The user chose this path in a dialog that asked before replacing a file.
    webkit_download_set_allow_overwrite(p->transferencia, TRUE);
    webkit_download_set_destination(p->transferencia, evento.destino.c_str());
  } else {
    // Cancelling makes WebKit emit "failed" and then "finished", so the handler still gets a
    // closing report, with sucesso false.
    webkit_download_cancel(p->transferencia);
  }
  // May be the last reference, and the state goes with the download: neither may be used after
  // this.
  g_object_unref(p->transferencia);
  return G_SOURCE_REMOVE;
}

gboolean ao_decidir_destino(WebKitDownload* transferencia, gchar* sugerido, gpointer dados) {
  // Answered from the main loop: the download waits until its destination is set or it is
  // cancelled.
  auto* p = new PedidoPendente{WEBKIT_DOWNLOAD(g_object_ref(transferencia)),
                               static_cast<EstadoTransferencia*>(dados), sugerido ? sugerido : ""};
  g_idle_add(responder_pedido, p);
  // Tells WebKit the decision is taken care of, so it does not pick a destination itself.
  return TRUE;
}

// "failed" comes before "finished", so the flag is already set when ao_terminar reads it.
void ao_falhar(WebKitDownload*, GError*, gpointer dados) {
  static_cast<EstadoTransferencia*>(dados)->falhou = true;
}

void ao_terminar(WebKitDownload* transferencia, gpointer dados) {
  auto* estado = static_cast<EstadoTransferencia*>(dados);
  EventoTransferencia evento;
  evento.tipo = TipoTransferencia::terminada;
  evento.url = url_de(transferencia);
  if (const char* destino = webkit_download_get_destination(transferencia); destino && *destino)
    evento.caminho_final = std::filesystem::path(destino);
  evento.sucesso = !estado->falhou;
  // A download is the user's alone, wherever it was saved (an existing file it replaced
  // kept its old mode).
  if (evento.sucesso && evento.caminho_final) (void)tornar_ficheiro_privado(*evento.caminho_final);
  (void)(*estado->tratador)(evento);
}

void ao_comecar(WebKitWebContext*, WebKitDownload* transferencia, gpointer) {
  WebKitWebView* vista = webkit_download_get_web_view(transferencia);
  if (vista == nullptr) return;
  auto* tratador =
      static_cast<TratadorPartilhado*>(g_object_get_data(G_OBJECT(vista), CHAVE_TRATADOR));
  // Covers a view that was given no handler, and an empty pointer or function; the signals are
  // then left unconnected.
  if (tratador == nullptr || !*tratador || !**tratador) return;
  auto* estado = new EstadoTransferencia{*tratador, false};
  g_object_set_data_full(G_OBJECT(transferencia), CHAVE_ESTADO, estado,
                         [](gpointer e) { delete static_cast<EstadoTransferencia*>(e); });
  g_signal_connect(transferencia, "decide-destination", G_CALLBACK(ao_decidir_destino), estado);
  g_signal_connect(transferencia, "failed", G_CALLBACK(ao_falhar), estado);
  g_signal_connect(transferencia, "finished", G_CALLBACK(ao_terminar), estado);
}

}  // namespace

void escutar_transferencias(WebKitWebContext* web) {
  // A second connection would run ao_comecar twice per download, and storing the second state
  // would free the first while its signals still point to it.
  g_signal_connect(web, "download-started", G_CALLBACK(ao_comecar), nullptr);
}

void definir_tratador_vista(WebKitWebView* vista, TratadorTransferencia tratador) {
  if (!tratador) {
    // Storing null also runs the release function of the earlier entry, which drops the view's
    // share of the handler.
    g_object_set_data(G_OBJECT(vista), CHAVE_TRATADOR, nullptr);
    return;
  }
  // Object data holds a bare pointer, hence a shared_ptr on the heap; GLib deletes it when the
  // view goes or another handler takes its place.
  auto* partilhado =
      new TratadorPartilhado(std::make_shared<TratadorTransferencia>(std::move(tratador)));
  g_object_set_data_full(G_OBJECT(vista), CHAVE_TRATADOR, partilhado,
                         [](gpointer t) { delete static_cast<TratadorPartilhado*>(t); });
}

}  // namespace pratovia::plataforma
