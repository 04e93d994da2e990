#include "core/estado/cliente_web.hpp"

#include "core/log/log.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace pratovia {

namespace asio = boost::asio;

namespace {

[[noreturn]] void invariante_quebrada(char const* mensagem) {
  log::erro("pratovia_core::cliente_web", mensagem);
  std::abort();
}

char minuscula(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iguais_sem_caixa(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (minuscula(a[i]) != minuscula(b[i])) return false;
  return true;
}

// RFC 9110 token characters (method names and header names).
bool e_token(std::string_view texto) {
  if (texto.empty()) return false;
  for (unsigned char c : texto) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool so_espacos(std::string_view texto) {
  return texto.find_first_not_of(" \t") == std::string_view::npos;
}

std::string_view aparar(std::string_view texto) {
  auto inicio = texto.find_first_not_of(" \t\r\n");
  if (inicio == std::string_view::npos) return {};
  auto fim = texto.find_last_not_of(" \t\r\n");
  return texto.substr(inicio, fim - inicio + 1);
}

// Host names go into display texts that end up in JSON: keep them printable ASCII.
std::string texto_seguro(std::string_view texto) {
  std::string saida;
  for (unsigned char c : texto) saida.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  return saida;
}

std::string duracao_legivel(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
  return fmt::format("{} ms", ms.count());
}

ErroWeb erro(TipoErroWeb tipo, std::string mensagem, std::string detalhe = {}) {
  return ErroWeb{tipo, std::move(mensagem), std::move(detalhe)};
}

struct CurlUrl {
  CURLU* h = curl_url();
  CurlUrl() = default;
  CurlUrl(CurlUrl const&) = delete;
  CurlUrl& operator=(CurlUrl const&) = delete;
  ~CurlUrl() {
    if (h) curl_url_cleanup(h);
  }
  CURLU* libertar() { return std::exchange(h, nullptr); }
};

std::string parte_url(CURLU* url, CURLUPart parte) {
  char* valor = nullptr;
  if (curl_url_get(url, parte, &valor, 0) != CURLUE_OK || !valor) return {};
  std::string texto(valor);
  curl_free(valor);
  return texto;
}

// Reads `texto` into `url` as every request needs it: an absolute http:// or https:// address.
// The refusal when it is not one.
std::optional<ErroWeb> ler_endereco(CurlUrl& url, std::string const& texto) {
  if (!url.h) return erro(TipoErroWeb::interno, "sem memória para o endereço");
  if (texto.empty()) return erro(TipoErroWeb::endereco_invalido, "endereço vazio");
  if (texto.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return erro(TipoErroWeb::endereco_invalido, "endereço inválido");
  // No scheme guessing: "exemplo.ao/x" must not quietly become http://exemplo.ao/x.
  CURLUcode rc = curl_url_set(url.h, CURLUPART_URL, texto.c_str(), 0);
  if (rc == CURLUE_BAD_SCHEME || rc == CURLUE_UNSUPPORTED_SCHEME || rc == CURLUE_NO_SCHEME)
    return erro(TipoErroWeb::endereco_invalido,
                "endereço inválido: tem de começar por http:// ou https://", curl_url_strerror(rc));
  if (rc != CURLUE_OK)
    return erro(TipoErroWeb::endereco_invalido, "endereço inválido", curl_url_strerror(rc));
  auto esquema = parte_url(url.h, CURLUPART_SCHEME);
  if (esquema != "http" && esquema != "https")
    return erro(TipoErroWeb::endereco_invalido,
                "endereço inválido: tem de começar por http:// ou https://");
  return std::nullopt;
}

// "host:port" as written in the address (port only when given), for display texts.
std::string anfitriao_de(CURLU* url) {
  std::string anfitriao = texto_seguro(parte_url(url, CURLUPART_HOST));
  if (auto porta = parte_url(url, CURLUPART_PORT); !porta.empty()) anfitriao += ":" + porta;
  return anfitriao;
}

// Scheme, host (any case) and port, default ports filled in: what makes two addresses the
// same server for credentials.
std::string origem_de(CURLU* url) {
  std::string host = parte_url(url, CURLUPART_HOST);
  for (auto& c : host) c = minuscula(c);
  char* porta = nullptr;
  std::string texto_porta;
  if (curl_url_get(url, CURLUPART_PORT, &porta, CURLU_DEFAULT_PORT) == CURLUE_OK && porta) {
    texto_porta = porta;
    curl_free(porta);
  }
  return parte_url(url, CURLUPART_SCHEME) + "://" + host + ":" + texto_porta;
}

// The whole address without user name, password or login options, for display texts.
std::string endereco_para_mostrar(CURLU* url) {
  CURLU* copia = curl_url_dup(url);
  if (!copia) return {};
  curl_url_set(copia, CURLUPART_USER, nullptr, 0);
  curl_url_set(copia, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(copia, CURLUPART_OPTIONS, nullptr, 0);
  std::string texto = texto_seguro(parte_url(copia, CURLUPART_URL));
  curl_url_cleanup(copia);
  return texto;
}

void iniciar_curl_global() {
  static std::once_flag uma_vez;
  std::call_once(uma_vez, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      invariante_quebrada("curl_global_init falhou");
  });
}

}  // namespace

bool mesma_origem(std::string_view a, std::string_view b) {
  CurlUrl ua;
  CurlUrl ub;
  if (!ua.h || !ub.h) return false;
  if (curl_url_set(ua.h, CURLUPART_URL, std::string(a).c_str(), 0) != CURLUE_OK ||
      curl_url_set(ub.h, CURLUPART_URL, std::string(b).c_str(), 0) != CURLUE_OK)
    return false;
  return origem_de(ua.h) == origem_de(ub.h);
}

std::optional<std::string_view> cabecalho_resposta(RespostaWeb const& resposta,
                                                   std::string_view nome) {
  for (auto const& [n, v] : resposta.cabecalhos)
    if (iguais_sem_caixa(n, nome)) return std::string_view(v);
  return std::nullopt;
}

namespace detalhe_cliente_web {

// One socket that curl asked us to watch. Curl owns the descriptor; the Asio
// object only borrows it and is released (never closed) when curl is done with it.
struct Tomada {
  explicit Tomada(asio::io_context& io, curl_socket_t fd) : descritor(io), fd(fd) {}
  asio::posix::stream_descriptor descritor;
  curl_socket_t fd;
  bool viva = true;
  bool quer_ler = false;
  bool quer_escrever = false;
  bool espera_leitura = false;
  bool espera_escrita = false;
};

struct Transferencia {
  ~Transferencia() {
    if (easy) curl_easy_cleanup(easy);
    if (lista) curl_slist_free_all(lista);
    if (url) curl_url_cleanup(url);
  }
  // Set from any thread by the cancellation slot; read on the client's thread.
  std::atomic<bool> cancelada{false};
  std::atomic<Nucleo*> nucleo{nullptr};

  // Everything below belongs to the client's thread once the transfer is handed over.
  PedidoWeb pedido;
  Conclusao concluir;
  CURL* easy = nullptr;
  curl_slist* lista = nullptr;
  CURLU* url = nullptr;
  std::string anfitriao;  // of the address asked now (after any redirect), for the texts
  std::chrono::milliseconds tempo_limite{0};
  RespostaWeb resposta;
  bool bloco_final = false;  // the headers of a final (non-1xx) answer ended
  bool parou_nos_cabecalhos = false;
  bool corpo_recusado = false;    // above `tamanho_maximo_corpo`
  bool ligacao_recusada = false;  // `ligacao_permitida` refused a connection about to be used
  // A pooled connection held bytes or an end of stream before the request went out on it.
  bool ligacao_velha = false;
  // Sockets opened for the request now being sent (a new connection is not looked at: a
  // TLS server may have written its session tickets there already).
  std::vector<curl_socket_t> abertas;

  // Redirects followed here rather than by curl (see PedidoWeb).
  bool redireciona_aqui = false;
  unsigned redirecionamentos = 0;
  std::chrono::steady_clock::time_point prazo;
  std::string origem;  // scheme, host and port of the first address
  std::string anfitriao_origem;
  std::array<char, CURL_ERROR_SIZE> erro_curl{};
};

struct Nucleo {
  explicit Nucleo(OpcoesClienteWeb opcoes) : opcoes(std::move(opcoes)) {}
  ~Nucleo();

  OpcoesClienteWeb opcoes;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> trabalho{io.get_executor()};
  asio::steady_timer temporizador{io};
  CURLM* multi = nullptr;
  CURLSH* partilha = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Tomada>> tomadas;
  std::map<CURL*, std::shared_ptr<Transferencia>> ativas;
  // Every socket curl opened through us and has not closed yet, pooled ones included.
  std::set<curl_socket_t> sockets;
  std::thread fio;

  void adicionar(std::shared_ptr<Transferencia> t);
  void cancelar(std::shared_ptr<Transferencia> const& t);
  void acao(std::shared_ptr<Tomada> const& tomada, int mascara);
  void acao_tempo();
  void armar(std::shared_ptr<Tomada> const& tomada);
  void recolher_concluidas();
  std::optional<ResultadoWeb> redirecionar(std::shared_ptr<Transferencia> const& t);
  std::optional<ResultadoWeb> repetir_em_ligacao_nova(std::shared_ptr<Transferencia> const& t);
  std::optional<ErroWeb> reenviar(std::shared_ptr<Transferencia> const& t);
  void terminar(std::shared_ptr<Transferencia> t, ResultadoWeb resultado);
  void encerrar();
};

namespace {

int ao_socket(CURL*, curl_socket_t fd, int o_que, void* dados, void* dados_socket) {
  auto* nucleo = static_cast<Nucleo*>(dados);
  auto* tomada = static_cast<Tomada*>(dados_socket);
  if (o_que == CURL_POLL_REMOVE) {
    // Curl calls this before it closes the descriptor: stop watching it now.
    auto it = nucleo->tomadas.find(fd);
    if (it != nucleo->tomadas.end()) {
      it->second->viva = false;
      it->second->descritor.release();
      nucleo->tomadas.erase(it);
    }
    return 0;
  }
  std::shared_ptr<Tomada> atual;
  if (!tomada) {
    atual = std::make_shared<Tomada>(nucleo->io, fd);
    boost::system::error_code ec;
    atual->descritor.assign(fd, ec);
    if (ec) return -1;
    nucleo->tomadas[fd] = atual;
    curl_multi_assign(nucleo->multi, fd, atual.get());
  } else {
    atual = nucleo->tomadas.at(fd);
  }
  atual->quer_ler = (o_que & CURL_POLL_IN) != 0;
  atual->quer_escrever = (o_que & CURL_POLL_OUT) != 0;
  nucleo->armar(atual);
  return 0;
}

int ao_temporizador(CURLM*, long ms, void* dados) {
  auto* nucleo = static_cast<Nucleo*>(dados);
  if (ms < 0) {
    nucleo->temporizador.cancel();
    return 0;
  }
  nucleo->temporizador.expires_after(std::chrono::milliseconds(ms));
  nucleo->temporizador.async_wait([nucleo](boost::system::error_code ec) {
    if (!ec) nucleo->acao_tempo();
  });
  return 0;
}

std::size_t ao_cabecalho(char* dados, std::size_t, std::size_t n, void* utilizador) {
  auto* t = static_cast<Transferencia*>(utilizador);
  std::string_view linha(dados, n);
  if (linha.starts_with("HTTP/")) {
    // A new answer begins (after a 1xx or a redirect): only the last one counts.
    t->resposta.cabecalhos.clear();
    std::string().swap(t->resposta.corpo);
    t->resposta.corpo_cortado = false;
    t->bloco_final = false;
    auto espaco = linha.find(' ');
    unsigned estado = 0;
    if (espaco != std::string_view::npos)
      for (std::size_t i = espaco + 1; i < linha.size() && linha[i] >= '0' && linha[i] <= '9'; ++i)
        estado = estado * 10 + static_cast<unsigned>(linha[i] - '0');
    t->resposta.estado = estado;
    return n;
  }
  if (t->bloco_final) return n;  // trailers
  auto conteudo = aparar(linha);
  if (conteudo.empty()) {
    if (t->resposta.estado >= 200) {
      t->bloco_final = true;
      if (t->pedido.apenas_cabecalhos) {
        t->parou_nos_cabecalhos = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
      }
    }
    return n;
  }
  if ((linha.front() == ' ' || linha.front() == '\t') && !t->resposta.cabecalhos.empty()) {
    auto& valor = t->resposta.cabecalhos.back().second;
    valor += ' ';
    valor += conteudo;
    return n;
  }
  auto dois_pontos = conteudo.find(':');
  if (dois_pontos == std::string_view::npos) return n;
  t->resposta.cabecalhos.emplace_back(std::string(conteudo.substr(0, dois_pontos)),
                                      std::string(aparar(conteudo.substr(dois_pontos + 1))));
  return n;
}

// Curl hands over the body as it arrives, decoded piece by piece when a transfer coding
// packs it: nothing beyond the limit is ever held, however long the body or its coding.
std::size_t ao_corpo(char* dados, std::size_t, std::size_t n, void* utilizador) {
  auto* t = static_cast<Transferencia*>(utilizador);
  auto& corpo = t->resposta.corpo;
  if (t->resposta.corpo_cortado) return n;  // read on to the end, kept no more
  const std::size_t limite = t->pedido.tamanho_maximo_corpo.value_or(LIMITE_CORPO_RESPOSTA);
  std::size_t guardar = n;
  if (n > limite - corpo.size()) {
    if (t->pedido.tamanho_maximo_corpo) {
      t->corpo_recusado = true;
      return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    t->resposta.corpo_cortado = true;
    guardar = limite - corpo.size();
  }
  // Grown by doubling, but never to more room than the limit.
  if (corpo.size() + guardar > corpo.capacity())
    corpo.reserve(std::min(limite, std::max(corpo.size() + guardar, 2 * corpo.capacity())));
  corpo.append(dados, guardar);
  return n;
}

std::string redirecionou_para_outro_esquema(std::string_view anfitriao) {
  return fmt::format("{} redirecionou para um endereço que não é http:// nem https://", anfitriao);
}

std::string texto_demasiados_redirecionamentos(Transferencia const& t) {
  return fmt::format("demasiados redirecionamentos a partir de {}", t.anfitriao_origem);
}

std::string texto_tempo_esgotado(Transferencia const& t) {
  return fmt::format("o pedido a {} excedeu o tempo limite de {}", t.anfitriao,
                     duracao_legivel(t.tempo_limite));
}

ErroWeb erro_de_curl(Transferencia const& t, CURLcode rc) {
  std::string detalhe = t.erro_curl[0] ? std::string(t.erro_curl.data()) : curl_easy_strerror(rc);
  auto const& a = t.anfitriao;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return erro(TipoErroWeb::resolucao,
                  fmt::format("não foi possível encontrar o servidor {}", a), detalhe);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return erro(TipoErroWeb::resolucao, "não foi possível encontrar o servidor proxy", detalhe);
    case CURLE_COULDNT_CONNECT:
      return erro(TipoErroWeb::ligacao, fmt::format("não foi possível ligar a {}", a), detalhe);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return erro(TipoErroWeb::ligacao, fmt::format("a ligação a {} foi interrompida", a), detalhe);
    case CURLE_OPERATION_TIMEDOUT:
      return erro(TipoErroWeb::tempo_esgotado, texto_tempo_esgotado(t), detalhe);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return erro(TipoErroWeb::tls, fmt::format("falha na ligação segura (TLS) a {}", a), detalhe);
    case CURLE_TOO_MANY_REDIRECTS:
      return erro(TipoErroWeb::resposta_invalida, texto_demasiados_redirecionamentos(t), detalhe);
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Also what curl says of a reply that is no HTTP it knows (HTTP/0.9, "HTTP/1.2"...).
      if (t.resposta.estado >= 300 && t.resposta.estado <= 399 &&
          cabecalho_resposta(t.resposta, "Location"))
        return erro(TipoErroWeb::endereco_invalido, redirecionou_para_outro_esquema(a), detalhe);
      return erro(TipoErroWeb::resposta_invalida, fmt::format("resposta HTTP inválida de {}", a),
                  detalhe);
    case CURLE_ABORTED_BY_CALLBACK:
      if (t.ligacao_recusada)
        return erro(TipoErroWeb::ligacao, fmt::format("não foi possível ligar a {}", a), detalhe);
      if (t.ligacao_velha)
        return erro(TipoErroWeb::ligacao, fmt::format("a ligação a {} foi interrompida", a),
                    "a ligação reutilizada tinha bytes por ler ou estava fechada");
      return erro(TipoErroWeb::interno, fmt::format("falha no pedido HTTP a {}", a), detalhe);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return erro(TipoErroWeb::resposta_invalida, fmt::format("resposta HTTP inválida de {}", a),
                  detalhe);
    default:
      return erro(TipoErroWeb::interno, fmt::format("falha no pedido HTTP a {}", a), detalhe);
  }
}

}  // namespace

Nucleo::~Nucleo() {
  if (fio.joinable()) {
    if (fio.get_id() == std::this_thread::get_id())
      invariante_quebrada("o cliente HTTP foi destruído no seu próprio fio");
    asio::post(io, [this] { encerrar(); });
    trabalho.reset();
    fio.join();
  } else {
    encerrar();
  }
}

void Nucleo::encerrar() {
  for (auto& [easy, t] : ativas) curl_multi_remove_handle(multi, easy);
  ativas.clear();
  if (multi) curl_multi_cleanup(multi);  // closes the idle connections (through ao_socket)
  multi = nullptr;
  if (partilha) curl_share_cleanup(partilha);
  partilha = nullptr;
  for (auto& [fd, tomada] : tomadas) {
    tomada->viva = false;
    tomada->descritor.release();
  }
  tomadas.clear();
  temporizador.cancel();
}

void Nucleo::armar(std::shared_ptr<Tomada> const& tomada) {
  if (!tomada->viva) return;
  if (tomada->quer_ler && !tomada->espera_leitura) {
    tomada->espera_leitura = true;
    tomada->descritor.async_wait(asio::posix::descriptor_base::wait_read,
                                 [this, tomada](boost::system::error_code ec) {
                                   tomada->espera_leitura = false;
                                   if (ec || !tomada->viva) return;
                                   if (tomada->quer_ler) acao(tomada, CURL_CSELECT_IN);
                                   armar(tomada);
                                 });
  }
  if (tomada->quer_escrever && !tomada->espera_escrita) {
    tomada->espera_escrita = true;
    tomada->descritor.async_wait(asio::posix::descriptor_base::wait_write,
                                 [this, tomada](boost::system::error_code ec) {
                                   tomada->espera_escrita = false;
                                   if (ec || !tomada->viva) return;
                                   if (tomada->quer_escrever) acao(tomada, CURL_CSELECT_OUT);
                                   armar(tomada);
                                 });
  }
  // Asio's reactor is edge-triggered; that is enough because curl reads until the socket
  // would block, or sets a zero timeout when it stops early with data left.
}

void Nucleo::acao(std::shared_ptr<Tomada> const& tomada, int mascara) {
  if (!multi) return;
  int correndo = 0;
  curl_multi_socket_action(multi, tomada->fd, mascara, &correndo);
  recolher_concluidas();
}

void Nucleo::acao_tempo() {
  if (!multi) return;
  int correndo = 0;
  curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &correndo);
  recolher_concluidas();
}

void Nucleo::recolher_concluidas() {
  int restantes = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &restantes)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode rc = msg->data.result;
    auto it = ativas.find(easy);
    if (it == ativas.end()) invariante_quebrada("transferência concluída desconhecida");
    auto t = it->second;
    if (rc == CURLE_ABORTED_BY_CALLBACK && t->ligacao_velha) {
      auto fim = repetir_em_ligacao_nova(t);
      if (!fim) continue;  // sent again on a new connection
      terminar(std::move(t), std::move(*fim));
      continue;
    }
    if (rc == CURLE_OK && t->redireciona_aqui) {
      auto fim = redirecionar(t);
      if (!fim) continue;  // sent again to the new address
      terminar(std::move(t), std::move(*fim));
      continue;
    }
    ResultadoWeb resultado = [&]() -> ResultadoWeb {
      if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t->parou_nos_cabecalhos)) {
        long estado = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &estado);
        if (estado > 0) t->resposta.estado = static_cast<unsigned>(estado);
        return std::move(t->resposta);
      }
      if (rc == CURLE_WRITE_ERROR && t->corpo_recusado)
        return std::unexpected(erro(TipoErroWeb::corpo_demasiado_grande,
                                    fmt::format("a resposta de {} excede {} bytes", t->anfitriao,
                                                *t->pedido.tamanho_maximo_corpo)));
      return std::unexpected(erro_de_curl(*t, rc));
    }();
    terminar(std::move(t), std::move(resultado));
  }
}

std::optional<ResultadoWeb> Nucleo::redirecionar(std::shared_ptr<Transferencia> const& t) {
  CURL* e = t->easy;
  long estado = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &estado);
  if (estado > 0) t->resposta.estado = static_cast<unsigned>(estado);
  // 303 asks for a GET of something else: that would not be this request, so it is the answer.
  const bool segue = estado == 301 || estado == 302 || estado == 307 || estado == 308;
  char* destino = nullptr;
  if (!segue || curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &destino) != CURLE_OK || !destino)
    return std::move(t->resposta);
  auto const& a = t->anfitriao;
  if (t->redirecionamentos >= MAXIMO_REDIRECIONAMENTOS)
    return std::unexpected(
        erro(TipoErroWeb::resposta_invalida, texto_demasiados_redirecionamentos(*t)));
  CurlUrl novo;
  if (!novo.h) return std::unexpected(erro(TipoErroWeb::interno, "sem memória para o endereço"));
  if (CURLUcode rc = curl_url_set(novo.h, CURLUPART_URL, destino, 0); rc != CURLUE_OK)
    return std::unexpected(erro(TipoErroWeb::endereco_invalido,
                                fmt::format("{} redirecionou para um endereço inválido", a),
                                curl_url_strerror(rc)));
  if (auto esquema = parte_url(novo.h, CURLUPART_SCHEME); esquema != "http" && esquema != "https")
    return std::unexpected(
        erro(TipoErroWeb::endereco_invalido, redirecionou_para_outro_esquema(a)));
  // A write goes only where it was addressed: another server (a captive portal, a misrouted
  // balancer) or plain http after https would get the body and answer for it.
  if (origem_de(novo.h) != t->origem) {
    t->resposta.redirecionamento_recusado = endereco_para_mostrar(novo.h);
    return std::move(t->resposta);
  }
  curl_multi_remove_handle(multi, e);
  curl_easy_setopt(e, CURLOPT_CURLU, novo.h);
  curl_url_cleanup(std::exchange(t->url, novo.libertar()));
  t->anfitriao = anfitriao_de(t->url);
  ++t->redirecionamentos;
  if (auto falha = reenviar(t)) return std::unexpected(std::move(*falha));
  return std::nullopt;
}

std::optional<ResultadoWeb> Nucleo::repetir_em_ligacao_nova(
    std::shared_ptr<Transferencia> const& t) {
  // Whatever waited there was no answer to this request: it goes again, on a connection of
  // its own, never one from the pool.
  curl_multi_remove_handle(multi, t->easy);
  curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L);
  t->ligacao_velha = false;
  if (auto falha = reenviar(t)) return std::unexpected(std::move(*falha));
  return std::nullopt;
}

// Hands the transfer, already out of the multi handle, back to it for its next request, within
// what is left of its one time limit.
std::optional<ErroWeb> Nucleo::reenviar(std::shared_ptr<Transferencia> const& t) {
  auto restante = std::chrono::duration_cast<std::chrono::milliseconds>(
      t->prazo - std::chrono::steady_clock::now());
  if (restante < std::chrono::milliseconds(1))
    return erro(TipoErroWeb::tempo_esgotado, texto_tempo_esgotado(*t));
  curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(restante.count()));
  t->resposta = RespostaWeb{};
  t->bloco_final = false;
  t->erro_curl[0] = '\0';
  t->abertas.clear();
  // Same easy handle, so the same method, headers and body go out again.
  if (curl_multi_add_handle(multi, t->easy) != CURLM_OK)
    return erro(TipoErroWeb::interno, "não foi possível iniciar o pedido HTTP");
  return std::nullopt;
}

void Nucleo::terminar(std::shared_ptr<Transferencia> t, ResultadoWeb resultado) {
  curl_multi_remove_handle(multi, t->easy);
  ativas.erase(t->easy);
  // The easy handle is tied to this thread's share handle: free it here.
  curl_easy_cleanup(std::exchange(t->easy, nullptr));
  auto concluir = std::move(t->concluir);
  t.reset();
  concluir(std::move(resultado));
}

void Nucleo::cancelar(std::shared_ptr<Transferencia> const& t) {
  if (!ativas.contains(t->easy)) return;
  // Removing an unfinished transfer makes curl close its connection.
  terminar(t, std::unexpected(erro(TipoErroWeb::cancelado, "pedido cancelado")));
}

namespace {

std::optional<std::pair<boost::asio::ip::address, std::uint16_t>> endereco_de(
    sockaddr const* endereco, std::size_t tamanho) {
  if (endereco->sa_family == AF_INET && tamanho >= sizeof(sockaddr_in)) {
    auto const* a = reinterpret_cast<sockaddr_in const*>(endereco);
    return std::pair{
        boost::asio::ip::address(boost::asio::ip::address_v4(ntohl(a->sin_addr.s_addr))),
        ntohs(a->sin_port)};
  }
  if (endereco->sa_family == AF_INET6 && tamanho >= sizeof(sockaddr_in6)) {
    auto const* a = reinterpret_cast<sockaddr_in6 const*>(endereco);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &a->sin6_addr, bytes.size());
    return std::pair{boost::asio::ip::address(boost::asio::ip::address_v6(bytes, a->sin6_scope_id)),
                     ntohs(a->sin6_port)};
  }
  return std::nullopt;
}

// Opens every socket of the client, so that it knows each connection's socket, pooled ones
// included; when the request says which addresses it accepts, only for one of those.
curl_socket_t abrir_socket(void* dados, curlsocktype, curl_sockaddr* endereco) {
  auto* t = static_cast<Transferencia*>(dados);
  auto const& permitida = t->pedido.ligacao_permitida;
  if (permitida) {
    auto destino = endereco_de(&endereco->addr, endereco->addrlen);
    if (!destino || !permitida(destino->first, destino->second)) return CURL_SOCKET_BAD;
  }
  const curl_socket_t fd =
      ::socket(endereco->family, endereco->socktype | SOCK_CLOEXEC, endereco->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  t->nucleo.load()->sockets.insert(fd);
  t->abertas.push_back(fd);
  return fd;
}

// Curl closes a connection long after the transfer that opened it; the client outlives them all.
int fechar_socket(void* dados, curl_socket_t fd) {
  static_cast<Nucleo*>(dados)->sockets.erase(fd);
  return ::close(fd);
}

// The socket of the connection from this local port to that address (curl names the connection
// only by its addresses), or none.
std::optional<curl_socket_t> socket_da_ligacao(Nucleo const& nucleo, int porta_local,
                                               boost::asio::ip::address const& ip_remoto,
                                               int porta_remota) {
  for (curl_socket_t fd : nucleo.sockets) {
    sockaddr_storage local{};
    sockaddr_storage remoto{};
    socklen_t tl = sizeof(local);
    socklen_t tr = sizeof(remoto);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &tl) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remoto), &tr) != 0)
      continue;
    auto l = endereco_de(reinterpret_cast<sockaddr const*>(&local), tl);
    auto r = endereco_de(reinterpret_cast<sockaddr const*>(&remoto), tr);
    if (l && r && l->second == porta_local && r->first == ip_remoto && r->second == porta_remota)
      return fd;
  }
  return std::nullopt;
}

// Whether an idle connection already holds something: bytes nobody asked for (a 408 or 400 a
// server or balancer writes at its idle timeout, a stray answer) or its peer's end of stream.
// Either would be read as the answer of the request about to be sent.
bool tem_algo_por_ler(curl_socket_t fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return true;  // a byte, or 0 for the end of stream
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Called for every request of the transfer (redirects too) on the connection it will use,
// just before the request is sent.
int antes_do_pedido(void* dados, char* ip_remoto, char*, int porta_remota, int porta_local) {
  auto* t = static_cast<Transferencia*>(dados);
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(ip_remoto ? ip_remoto : "", ec);
  if (auto const& permitida = t->pedido.ligacao_permitida) {
    if (ec || porta_remota < 0 || porta_remota > 65535 ||
        !permitida(ip, static_cast<std::uint16_t>(porta_remota))) {
      t->ligacao_recusada = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  if (ec) return CURL_PREREQFUNC_OK;
  Nucleo const& nucleo = *t->nucleo.load();
  auto fd = socket_da_ligacao(nucleo, porta_local, ip, porta_remota);
  // A connection opened for this request has had no time to go stale; one curl watches for
  // another transfer now (several HTTP/2 requests share it) holds that transfer's bytes.
  if (!fd || std::find(t->abertas.begin(), t->abertas.end(), *fd) != t->abertas.end() ||
      nucleo.tomadas.contains(*fd))
    return CURL_PREREQFUNC_OK;
  if (tem_algo_por_ler(*fd)) {
    // Aborting before anything is sent makes curl close this connection.
    t->ligacao_velha = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace

void Nucleo::adicionar(std::shared_ptr<Transferencia> t) {
  if (t->cancelada.load()) {
    auto concluir = std::move(t->concluir);
    concluir(std::unexpected(erro(TipoErroWeb::cancelado, "pedido cancelado")));
    return;
  }
  CURL* e = curl_easy_init();
  if (!e) {
    auto concluir = std::move(t->concluir);
    concluir(
        std::unexpected(erro(TipoErroWeb::interno, "não foi possível preparar o pedido HTTP")));
    return;
  }
  t->easy = e;
  auto const& p = t->pedido;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->erro_curl.data());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, partilha);
  curl_easy_setopt(e, CURLOPT_CURLU, t->url);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, p.apenas_cabecalhos || t->redireciona_aqui ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, opcoes.agente.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t->tempo_limite.count()));
  t->prazo = std::chrono::steady_clock::now() + t->tempo_limite;
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, ao_cabecalho);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, ao_corpo);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->lista);
  // A new socket is checked (ligacao_permitida) before it connects; a pooled one opens no
  // socket, so every connection is looked at again just before a request goes out on it.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, abrir_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, fechar_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, antes_do_pedido);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  if (p.metodo == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (p.corpo || p.metodo == "POST") {
    // POSTFIELDS keeps a pointer: the body lives in the transfer until its end.
    static char const vazio[] = "";
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, p.corpo ? p.corpo->data() : vazio);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(p.corpo ? p.corpo->size() : 0));
    if (p.metodo != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, p.metodo.c_str());
  } else if (p.metodo != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, p.metodo.c_str());
  }
  ativas.emplace(e, t);
  if (curl_multi_add_handle(multi, e) != CURLM_OK) {
    ativas.erase(e);
    curl_easy_cleanup(std::exchange(t->easy, nullptr));
    auto concluir = std::move(t->concluir);
    t.reset();
    concluir(std::unexpected(erro(TipoErroWeb::interno, "não foi possível iniciar o pedido HTTP")));
  }
}

std::shared_ptr<Transferencia> nova_transferencia() {
  return std::make_shared<Transferencia>();
}

void iniciar(std::shared_ptr<Nucleo> const& nucleo, std::shared_ptr<Transferencia> const& t,
             PedidoWeb pedido, Conclusao concluir) {
  auto recusar = [&](ErroWeb e) { concluir(std::unexpected(std::move(e))); };
  if (!nucleo) invariante_quebrada("pedido num cliente HTTP vazio");

  if (!e_token(pedido.metodo))
    return recusar(erro(TipoErroWeb::pedido_invalido, "método HTTP inválido"));

  CurlUrl url;
  if (auto recusa = ler_endereco(url, pedido.url)) return recusar(std::move(*recusa));
  std::string anfitriao = anfitriao_de(url.h);

  // Curl copies header lines as given: a CR or LF would start a header of its own.
  curl_slist* lista = nullptr;
  bool tem_tipo = false;
  auto juntar = [&](std::string const& linha) {
    curl_slist* nova = curl_slist_append(lista, linha.c_str());
    if (!nova) return false;
    lista = nova;
    return true;
  };
  auto falhar_lista = [&](ErroWeb e) {
    curl_slist_free_all(lista);
    recusar(std::move(e));
  };
  for (auto const& [nome, valor] : pedido.cabecalhos) {
    if (!e_token(nome))
      return falhar_lista(erro(TipoErroWeb::pedido_invalido, "nome de cabeçalho inválido"));
    if (valor.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
      return falhar_lista(
          erro(TipoErroWeb::pedido_invalido, fmt::format("valor inválido no cabeçalho {}", nome)));
    if (iguais_sem_caixa(nome, "Content-Type")) tem_tipo = true;
    // "Nome:" alone would tell curl to drop the header; "Nome;" sends it empty.
    if (!juntar(so_espacos(valor) ? nome + ";" : nome + ": " + valor))
      return falhar_lista(erro(TipoErroWeb::interno, "sem memória para os cabeçalhos"));
  }
  // Curl would add a form Content-Type to a POST and an Expect to a large body.
  if ((!tem_tipo && !juntar("Content-Type:")) || !juntar("Expect:"))
    return falhar_lista(erro(TipoErroWeb::interno, "sem memória para os cabeçalhos"));

  auto limite = pedido.tempo_limite.value_or(nucleo->opcoes.tempo_limite);
  if (limite < std::chrono::milliseconds(1)) limite = std::chrono::milliseconds(1);

  // A GET keeps its meaning through any redirect curl follows; anything else is redirected
  // here, by the rules of PedidoWeb.
  const bool leitura = (pedido.metodo == "GET" || pedido.metodo == "HEAD") && !pedido.corpo;
  t->redireciona_aqui = !pedido.apenas_cabecalhos && !leitura;
  t->origem = origem_de(url.h);
  t->anfitriao_origem = anfitriao;
  t->pedido = std::move(pedido);
  t->concluir = std::move(concluir);
  t->url = url.libertar();
  t->lista = lista;
  t->anfitriao = std::move(anfitriao);
  t->tempo_limite = limite;
  t->nucleo.store(nucleo.get());
  asio::post(nucleo->io, [n = nucleo.get(), t] { n->adicionar(t); });
}

void cancelar(std::weak_ptr<Transferencia> const& fraca) {
  auto t = fraca.lock();
  if (!t) return;
  t->cancelada.store(true);
  // A transfer not yet handed over has no nucleus: it sees the flag when added.
  if (Nucleo* n = t->nucleo.load())
    asio::post(n->io, [n, fraca] {
      if (auto t = fraca.lock()) n->cancelar(t);
    });
}

}  // namespace detalhe_cliente_web

std::expected<ClienteWeb, ErroWeb> criar_cliente_web(OpcoesClienteWeb opcoes) {
  using detalhe_cliente_web::Nucleo;
  iniciar_curl_global();
  auto nucleo = std::make_shared<Nucleo>(std::move(opcoes));
  nucleo->multi = curl_multi_init();
  nucleo->partilha = curl_share_init();
  if (!nucleo->multi || !nucleo->partilha)
    return std::unexpected(erro(TipoErroWeb::interno, "não foi possível criar o cliente HTTP"));
  // Used from the client's thread only, so the share needs no lock callbacks.
  curl_share_setopt(nucleo->partilha, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_multi_setopt(nucleo->multi, CURLMOPT_SOCKETFUNCTION, detalhe_cliente_web::ao_socket);
  curl_multi_setopt(nucleo->multi, CURLMOPT_SOCKETDATA, nucleo.get());
  curl_multi_setopt(nucleo->multi, CURLMOPT_TIMERFUNCTION, detalhe_cliente_web::ao_temporizador);
  curl_multi_setopt(nucleo->multi, CURLMOPT_TIMERDATA, nucleo.get());
  curl_multi_setopt(nucleo->multi, CURLMOPT_MAXCONNECTS, 16L);
  try {
    nucleo->fio = std::thread([n = nucleo.get()] { n->io.run(); });
  } catch (std::system_error const& e) {
    return std::unexpected(
        erro(TipoErroWeb::interno, "não foi possível iniciar o cliente HTTP", e.what()));
  }
  return ClienteWeb{std::move(nucleo)};
}

asio::awaitable<ResultadoWeb> pedir(ClienteWeb cliente, PedidoWeb pedido) {
  co_return co_await async_pedir(cliente, std::move(pedido), asio::use_awaitable);
}

bool endereco_web_valido(std::string const& url) {
  CurlUrl lido;
  return !ler_endereco(lido, url);
}

std::string codificar_resto_endereco(std::string_view resto) {
  // What a path and a query can hold (RFC 3986); "#" once, as the start of the fragment.
  static constexpr auto aceites = boost::urls::pchars + boost::urls::grammar::lut_chars("/?");
  constexpr auto hex = boost::urls::grammar::hexdig_chars;
  std::string saida;
  saida.reserve(resto.size());
  bool fragmento = false;
  for (std::size_t i = 0; i < resto.size(); ++i) {
    const char c = resto[i];
    const bool escape = c == '%' && i + 2 < resto.size() && hex(resto[i + 1]) && hex(resto[i + 2]);
    if (escape || aceites(c) || (c == '#' && !std::exchange(fragmento, true))) {
      saida += c;
    } else {
      fmt::format_to(std::back_inserter(saida), "%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return saida;
}

}  // namespace pratovia
