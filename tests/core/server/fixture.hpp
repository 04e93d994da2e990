#pragma once

// A running local server over a store in a temporary folder, and a small blocking HTTP
// client on 127.0.0.1 that sends exactly the bytes a test asks for.
//
//   ServidorTeste s;                              // base port 0: the system picks one
//   auto r = s.pedir("POST", "/api/enfileirar", R"({"tipo":"v","rota":"/x"})");
//   EXPECT_EQ(r.estado, 201);

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "core/estado/estado.hpp"
#include "core/servidor/servidor.hpp"
#include "tests/core/store/fixture.hpp"

namespace pratovia::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Cabecalhos = std::vector<std::pair<std::string, std::string>>;

struct RespostaTeste {
  unsigned estado = 0;
  Cabecalhos cabecalhos;
  std::string corpo;
  bool fechou = false;  // the server asked to close (or closed) the connection

  std::optional<std::string> cabecalho(std::string_view nome) const {
    for (const auto& [n, v] : cabecalhos) {
      if (beast::iequals(n, nome)) return v;
    }
    return std::nullopt;
  }
  nlohmann::json json() const { return nlohmann::json::parse(corpo); }
};

// A blocking connection with a receive time limit, so a test never hangs.
class Ligacao {
 public:
  explicit Ligacao(std::uint16_t porta) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), porta));
    timeval limite{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
  }

  void enviar(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Reads one response; `cabeca` for the answer of a HEAD request.
  RespostaTeste ler(bool cabeca = false) {
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    p.skip(cabeca);
    boost::system::error_code ec;
    http::read(socket_, buffer_, p, ec);
    RespostaTeste r;
    if (ec) {
      r.fechou = true;
      return r;
    }
    r.estado = p.get().result_int();
    for (const auto& f : p.get()) r.cabecalhos.emplace_back(f.name_string(), f.value());
    r.corpo = p.get().body();
    r.fechou = !p.get().keep_alive();
    return r;
  }

  // True when the server closed the connection (reads end) within the receive limit.
  bool fechada() {
    char c;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  void fechar() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// The request's bytes: the request line, Host of the bound port unless the test gives one,
// the headers, Content-Length when there is a body.
inline std::string montar_pedido(std::string_view metodo, std::string_view alvo,
                                 std::string_view corpo, const Cabecalhos& cabecalhos,
                                 std::uint16_t porta) {
  std::string s = std::string(metodo) + " " + std::string(alvo) + " HTTP/1.1\r\n";
  bool host = false, tamanho = false;
  for (const auto& [n, v] : cabecalhos) {
    host |= beast::iequals(n, "host");
    tamanho |= beast::iequals(n, "content-length") || beast::iequals(n, "transfer-encoding");
  }
  if (!host) s += "Host: 127.0.0.1:" + std::to_string(porta) + "\r\n";
  for (const auto& [n, v] : cabecalhos) s += n + ": " + v + "\r\n";
  if (!tamanho && (!corpo.empty() || metodo == "POST" || metodo == "PUT")) {
    s += "Content-Length: " + std::to_string(corpo.size()) + "\r\n";
  }
  s += "\r\n";
  s += corpo;
  return s;
}

inline const Cabecalhos JSON = {{"Content-Type", "application/json"}};

class ServidorTeste {
 public:
  struct Opcoes {
    std::uint16_t porta = 0;
    std::string cloud_url;  // empty: the probe answers offline at once
    bool iniciar = true;
  };

  ServidorTeste() : ServidorTeste(Opcoes{}) {}
  // `prazos`: shorter connection time limits, for the tests of those limits.
  explicit ServidorTeste(Opcoes opcoes, PrazosConexao prazos = {})
      : prazos_(prazos), trabalho_(asio::make_work_guard(io_)) {
    Configuracao c;
    c.pasta_dados = pasta_.caminho() / "dados";
    c.cloud_url = opcoes.cloud_url;
    c.porta = opcoes.porta;
    auto e = criar_estado(std::move(c), OpcoesEstado{.relogio = relogio_.relogio()});
    if (!e) {
      ADD_FAILURE() << e.error().mensagem;
      std::abort();
    }
    estado_ = std::move(*e);
    for (int i = 0; i < 3; ++i) fios_.emplace_back([this] { io_.run(); });
    if (opcoes.iniciar) {
      auto r = iniciar();
      if (!r) {
        ADD_FAILURE() << r.error().mensagem;
        std::abort();
      }
      iniciado_ = *r;
    }
  }

  ~ServidorTeste() {
    if (iniciado_) iniciado_->parar();
    trabalho_.reset();
    io_.stop();
    for (auto& f : fios_) f.join();
  }

  Resultado<ServidorIniciado> iniciar() {
    return asio::co_spawn(io_, iniciar_servidor(estado_, prazos_), asio::use_future).get();
  }

  std::uint16_t porta() const { return iniciado_->porta; }
  const EstadoPartilhado& estado() const { return estado_; }
  const Armazenamento& armazenamento() const { return *estado_.armazenamento; }
  const RelogioManual& relogio() const { return relogio_; }
  asio::io_context& io() { return io_; }

  RespostaTeste pedir(std::string_view metodo, std::string_view alvo, std::string_view corpo = {},
                      const Cabecalhos& cabecalhos = {}) {
    Ligacao l(porta());
    l.enviar(montar_pedido(metodo, alvo, corpo, cabecalhos, porta()));
    return l.ler(metodo == "HEAD");
  }
  RespostaTeste json(std::string_view metodo, std::string_view alvo, std::string_view corpo) {
    return pedir(metodo, alvo, corpo, JSON);
  }

  // Writes a record text straight into the outbox (a damaged record makes reads fail).
  void plantar(std::uint64_t id, std::string_view texto) {
    auto tx = armazenamento().base_dados.begin_write();
    ASSERT_TRUE(tx.has_value());
    {
      auto t = tx->open_table<zorv::U64Type, zorv::StrType>(TABELA_OUTBOX);
      ASSERT_TRUE(t.has_value());
      ASSERT_TRUE(t->insert(id, texto).has_value());
    }
    ASSERT_TRUE(std::move(*tx).commit().has_value());
  }

  // Operations 1..n as "pendente" records written in one transaction (quicker than n enqueues).
  void plantar_varias(std::uint64_t n) {
    auto tx = armazenamento().base_dados.begin_write();
    ASSERT_TRUE(tx.has_value());
    {
      auto t = tx->open_table<zorv::U64Type, zorv::StrType>(TABELA_OUTBOX);
      ASSERT_TRUE(t.has_value());
      for (std::uint64_t id = 1; id <= n; ++id) {
        Operacao o;
        o.id = id;
        o.tipo = "venda";
        o.metodo = "POST";
        o.rota = "/api/vendas";
        o.estado = "pendente";
        o.criado_em = o.atualizado_em = "2026-03-01T12:00:00+00:00";
        ASSERT_TRUE(t->insert(id, operacao_para_json(o).value()).has_value());
      }
    }
    ASSERT_TRUE(std::move(*tx).commit().has_value());
  }

  Operacao enfileirar(std::string rota = "/api/vendas", std::string tipo = "venda") {
    NovaOperacao n;
    n.tipo = std::move(tipo);
    n.rota = std::move(rota);
    return enfileirar(std::move(n));
  }
  Operacao enfileirar(NovaOperacao n) {
    auto o = enfileirar_operacao(armazenamento(), std::move(n));
    EXPECT_TRUE(o.has_value());
    return o.value_or(Operacao{});
  }

 private:
  PrazosConexao prazos_;
  PastaTemporaria pasta_;
  RelogioManual relogio_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> trabalho_;
  std::vector<std::thread> fios_;
  EstadoPartilhado estado_;
  std::optional<ServidorIniciado> iniciado_;
};

}  // namespace pratovia::testing
