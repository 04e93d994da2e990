// The local server of the running program against what a hostile page or program on this
// computer can send: refused origins and hosts, malformed and deep JSON, bodies that are too
// long or never end, slow clients, path tricks and header injection. Nothing crashes, every
// refusal gets its status, a refused request leaves nothing behind, and other clients are
// served all the while.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/e2e/xvfb/nuvem_e2e.hpp"
#include "tests/e2e/xvfb/programa_e2e.hpp"

namespace pratovia::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace teste = desktop::teste;

constexpr std::string_view PDF_MINIMO = "%PDF-1.4\n%%EOF\n";

const json OPERACAO = {{"tipo", "criar"}, {"rota", "/api/vendas"}, {"payload", {{"total", 10}}}};

class EntradaHostil : public ::testing::Test {
 protected:
  void SetUp() override {
    teste::adotar_orfaos();
    // The system's URL opener, replaced by one that only writes down what it was asked.
    fs::create_directories(casa_.caminho() / "bin");
    const fs::path abridor = casa_.caminho() / "bin" / "xdg-open";
    std::ofstream(abridor) << "#!/bin/sh\necho \"$@\" >> '" << abertos().string() << "'\n";
    fs::permissions(abridor, fs::perms::owner_all);
    OpcoesPrograma opcoes;
    opcoes.cloud_url = cloud_.url();
    opcoes.intervalo_segundos = 5;
    opcoes.extra["PATH"] = (casa_.caminho() / "bin").string() + ":/usr/local/bin:/usr/bin:/bin";
    programa_.emplace(casa_.caminho(), std::move(opcoes));
    ASSERT_TRUE(programa_->iniciar()) << programa_->diagnostico();
  }
  void TearDown() override {
    programa_.reset();
    teste::restantes_apos(0ms);
  }

  fs::path abertos() const { return casa_.caminho() / "abertos.txt"; }
  std::uint16_t porta() const { return programa_->porta(); }

  // The program still answers, and quickly.
  void verificar_servico(std::string_view quando) {
    SCOPED_TRACE(quando);
    const auto antes = std::chrono::steady_clock::now();
    const auto r = programa_->pedir("GET", "/saude");
    ASSERT_TRUE(r) << programa_->diagnostico();
    EXPECT_EQ(r->estado, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - antes, 2s);
  }

  // Every operation in the store, whatever its state.
  std::vector<json> guardadas() const {
    std::vector<json> todas;
    for (const char* consulta : {"limite=1000", "estado=sincronizado&limite=1000",
                                 "estado=recusada&limite=1000", "estado=descartada&limite=1000"}) {
      const auto fila = programa_->fila(consulta);
      EXPECT_TRUE(fila) << consulta;
      if (fila)
        for (const auto& o : (*fila)["operacoes"]) todas.push_back(o);
    }
    return todas;
  }

  // Nothing was stored, sent, opened or saved.
  void verificar_nada_feito() {
    EXPECT_EQ(guardadas().size(), 0u);
    const auto cache = programa_->pedir("GET", "/api/cache");
    ASSERT_TRUE(cache);
    EXPECT_EQ(json::parse(cache->corpo, nullptr, false), (json{{"chaves", json::array()}}))
        << cache->corpo;
    const auto estado = programa_->estado();
    ASSERT_TRUE(estado);
    EXPECT_TRUE((*estado)["ultima_copia"].is_null()) << *estado;
    for (const auto& w : cloud_.writes()) ADD_FAILURE() << "sent to the cloud: " << w.target;
    EXPECT_FALSE(fs::exists(abertos())) << teste::ler_ficheiro(abertos());
    for (const auto& f : fs::recursive_directory_iterator(casa_.caminho()))
      EXPECT_NE(f.path().extension(), ".pdf") << f.path();
  }

  PastaTemporaria casa_;
  testing::FakeCloud cloud_;
  std::optional<ProgramaE2E> programa_;
};

struct Rota {
  std::string metodo, alvo, corpo, tipo = "application/json";
};

// Every route, with a request that would do its work if it were let through.
std::vector<Rota> todas_as_rotas(const std::string& cloud) {
  return {
      {"GET", "/", ""},
      {"GET", "/saude", ""},
      {"GET", "/api/estado", ""},
      {"GET", "/api/fila", ""},
      {"POST", "/api/fila/limpar", ""},
      {"POST", "/api/enfileirar", OPERACAO.dump()},
      {"POST", "/api/token", R"({"token":"novo","utilizador_id":"u1"})"},
      {"POST", "/api/sincronizar", ""},
      {"GET", "/api/cache/menu", ""},
      {"PUT", "/api/cache/menu", R"({"pratos":[1,2]})"},
      {"GET", "/api/cache", ""},
      {"PUT", "/api/cache", R"([{"chave":"a","valor":1}])"},
      {"GET", "/api/ids", ""},
      {"POST", "/api/abrir-navegador", R"({"url":"https://exemplo.ao/"})"},
      {"POST", "/api/pdf/abrir?nome=fatura.pdf", std::string(PDF_MINIMO), "application/pdf"},
      {"POST", "/api/pdf/pasta", "{}"},
      {"GET", "/api/imagem?url=" + cloud + "/imagem.png", ""},
      {"GET", "/auth/google/regresso?caminho=/painel", ""},
      {"GET", "/api/historico", ""},
      {"POST", "/api/fila/1/repetir", ""},
      {"POST", "/api/fila/1/descartar", ""},
      {"POST", "/api/copia", ""},
      {"GET", "/api/impressoras", ""},
      {"POST", "/api/previsualizar", std::string(PDF_MINIMO), "application/pdf"},
      {"POST", "/api/imprimir", std::string(PDF_MINIMO), "application/pdf"},
  };
}

TEST_F(EntradaHostil, RefusedOriginsAndHostsGet403OnEveryRouteAndNothingIsDone) {
  const std::string p = std::to_string(porta());
  // Each is a set of header lines in place of the well-formed Host line, and its status: the
  // origin rule's 403, or the HTTP parser's 400 for a control byte in a header value.
  const std::vector<std::pair<std::vector<std::string>, int>> recusas = {
      {{"Host: 127.0.0.1:" + p, "Origin: https://exemplo-malicioso.com"}, 403},
      {{"Host: 127.0.0.1:" + p, "Origin: null"}, 403},
      {{"Host: 127.0.0.1:" + p, "Origin: http://localhost.malicioso.com"}, 403},
      {{"Host: 127.0.0.1:" + p, "Origin: https://localhost:" + p}, 403},
      {{"Host: 127.0.0.1:" + p, "Origin: HTTP://LOCALHOST"}, 403},
      {{"Host: 127.0.0.1:" + p, "Origin: http://localhost:" + p + "\xc3\xa9"}, 403},
      {{"Host: 127.0.0.1:" + p, "Origin: http://localhost\x01"}, 400},
      {{"Host: malicioso.com:" + p}, 403},  // another site's name rebound to 127.0.0.1
      {{"Host: 127.0.0.1"}, 403},
      {{"Host: 127.0.0.1:" + p, "Host: malicioso.com"}, 403},
      {{}, 403},  // no Host at all
  };
  for (const auto& rota : todas_as_rotas(cloud_.url())) {
    for (const auto& [linhas, estado] : recusas) {
      std::string pedido = rota.metodo + " " + rota.alvo + " HTTP/1.1\r\n";
      for (const auto& l : linhas) pedido += l + "\r\n";
      pedido += "Connection: close\r\n";
      if (!rota.corpo.empty()) pedido += "Content-Type: " + rota.tipo + "\r\n";
      pedido += "Content-Length: " + std::to_string(rota.corpo.size()) + "\r\n\r\n" + rota.corpo;
      const auto r = enviar_bruto(porta(), pedido);
      SCOPED_TRACE(rota.metodo + " " + rota.alvo + " | " +
                   (linhas.empty() ? std::string("no Host") : linhas.back()));
      ASSERT_TRUE(r) << programa_->diagnostico();
      EXPECT_EQ(r->estado, estado);
      EXPECT_EQ(r->corpo, "");
      EXPECT_FALSE(r->cabecalho("access-control-allow-origin"));
    }
  }
  // A preflight from a refused origin is answered without the allow-origin header.
  const auto preflight =
      pedir(porta(), "OPTIONS", "/api/enfileirar", "", {"Origin: https://exemplo-malicioso.com"});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->estado, 200);
  EXPECT_FALSE(preflight->cabecalho("access-control-allow-origin"));
  std::this_thread::sleep_for(1s);  // a task that slipped through would have done its work
  verificar_nada_feito();
  verificar_servico("after the refusals");

  // The same request from the program's own dashboard goes through.
  const auto aceite =
      pedir(porta(), "POST", "/api/enfileirar", OPERACAO.dump(), {"Origin: http://localhost:3000"});
  ASSERT_TRUE(aceite);
  EXPECT_EQ(aceite->estado, 201);
  EXPECT_EQ(aceite->cabecalho("access-control-allow-origin"), "http://localhost:3000");
}

std::string aninhado(int profundidade) {
  return std::string(profundidade, '[') + std::string(profundidade, ']');
}

TEST_F(EntradaHostil, MalformedDeepAndOversizedBodiesGetTheFrameworksRejections) {
  struct Caso {
    std::string nome, metodo, alvo, corpo, tipo;
    int estado;
    std::string inicio;
  };
  const std::string profundo = aninhado(128);
  const std::string op_profunda = R"({"tipo":"t","rota":"/r","payload":)" + aninhado(127) + "}";
  const std::vector<Caso> casos = {
      {"one brace", "POST", "/api/enfileirar", "{", "application/json", 400,
       "Failed to parse the request body as JSON"},
      {"text after the value", "POST", "/api/enfileirar", OPERACAO.dump() + " x",
       "application/json", 400, "Failed to parse the request body as JSON"},
      {"invalid UTF-8", "POST", "/api/enfileirar", "{\"tipo\":\"\xff\",\"rota\":\"/r\"}",
       "application/json", 400, "Failed to parse the request body as JSON"},
      {"128 levels", "POST", "/api/enfileirar", op_profunda, "application/json", 400,
       "Failed to parse the request body as JSON"},
      {"128 levels in a cache value", "PUT", "/api/cache/fundo", profundo, "application/json", 400,
       "Failed to parse the request body as JSON"},
      {"128 levels in a cache import", "PUT", "/api/cache", "[" + aninhado(127) + "]",
       "application/json", 400, "Failed to parse the request body as JSON"},
      {"128 levels in a token", "POST", "/api/token", "{\"token\":" + aninhado(127) + "}",
       "application/json", 400, "Failed to parse the request body as JSON"},
      {"wrong shape", "POST", "/api/enfileirar", R"({"tipo":"t"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"wrong kind", "POST", "/api/abrir-navegador", R"({"url":7})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"not JSON's media type", "POST", "/api/enfileirar", OPERACAO.dump(), "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"cache import not an array", "PUT", "/api/cache", "{}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"3 MiB on enqueue", "POST", "/api/enfileirar",
       R"({"tipo":"t","rota":"/r","payload":")" + std::string(3 << 20, 'a') + "\"}",
       "application/json", 413, "Failed to buffer the request body: length limit exceeded"},
      {"not a PDF", "POST", "/api/imprimir", "<html>", "text/html", 400, "{\"message\":"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const auto r = pedir(porta(), c.metodo, c.alvo, c.corpo, {"Content-Type: " + c.tipo});
    ASSERT_TRUE(r) << programa_->diagnostico();
    EXPECT_EQ(r->estado, c.estado) << r->corpo;
    EXPECT_TRUE(r->corpo.starts_with(c.inicio)) << r->corpo;
  }
  // Bodies declared longer than each route's limit are refused before a byte of them is read.
  const std::vector<std::pair<std::string, std::uint64_t>> limites = {
      {"POST /api/enfileirar", 2u << 20},     {"POST /api/token", 2u << 20},
      {"PUT /api/cache/x", 64u << 20},        {"PUT /api/cache", 256u << 20},
      {"POST /api/pdf/abrir", 50u << 20},     {"POST /api/imprimir", 20u << 20},
      {"POST /api/previsualizar", 20u << 20}, {"POST /api/abrir-navegador", 2u << 20},
  };
  for (const auto& [rota, limite] : limites) {
    SCOPED_TRACE(rota);
    const auto espaco = rota.find(' ');
    const std::string pedido =
        rota.substr(0, espaco) + " " + rota.substr(espaco + 1) +
        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(porta()) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(limite + 1) +
        "\r\n\r\n";
    const auto r = enviar_bruto(porta(), pedido, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->estado, 413);
    EXPECT_EQ(r->corpo, "Failed to buffer the request body: length limit exceeded");
  }
  // One level less is within the limit.
  const auto fundo_aceite = pedir(porta(), "PUT", "/api/cache/fundo", aninhado(127));
  ASSERT_TRUE(fundo_aceite);
  EXPECT_EQ(fundo_aceite->estado, 200) << fundo_aceite->corpo;
  EXPECT_EQ(guardadas().size(), 0u) << "a refused operation was stored";
  verificar_servico("after the bodies");
}

TEST_F(EntradaHostil, NeverEndingBodiesAndSlowClientsDoNotStopTheServerForOthers) {
  // Slow clients: a hundred connections trickling their headers, one byte at a time.
  std::atomic<bool> parar{false};
  std::vector<std::unique_ptr<Ligacao>> lentos;
  for (int i = 0; i < 100; ++i) {
    lentos.push_back(std::make_unique<Ligacao>(porta()));
    ASSERT_TRUE(lentos.back()->ligada());
  }
  std::thread gotejar([&] {
    const std::string pedido =
        "POST /api/enfileirar HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(porta()) + "\r\n";
    for (std::size_t i = 0; i < pedido.size() && !parar; ++i) {
      for (auto& l : lentos) l->enviar(std::string_view(&pedido[i], 1));
      std::this_thread::sleep_for(100ms);
    }
  });

  // Never-ending bodies, chunk after chunk or under a huge declared length, on a route with a
  // body and on one without. The sender stops when the server closes the connection (or after
  // 20 s, a failure).
  struct SemFim {
    std::string metodo, alvo;
    bool chunked;
    int estado;
    std::chrono::milliseconds duracao{}, resposta_em{};
    std::optional<RespostaHttp> resposta;
  };
  std::vector<SemFim> sem_fim = {
      {"POST", "/api/enfileirar", true, 413, {}, {}, std::nullopt},
      {"POST", "/api/enfileirar", false, 413, {}, {}, std::nullopt},
      {"GET", "/saude", true, 200, {}, {}, std::nullopt},
  };
  auto enviar_sem_fim = [&](SemFim& c) {
    const auto inicio = std::chrono::steady_clock::now();
    Ligacao l(porta(), 5s);
    const std::string cabecalho =
        c.metodo + " " + c.alvo + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(porta()) +
        "\r\nContent-Type: application/json\r\n" +
        (c.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 100000000000\r\n\r\n");
    if (!l.enviar(cabecalho)) return;
    std::thread leitor([&] {
      c.resposta = l.ler_resposta();
      c.resposta_em = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - inicio);
    });
    const std::string pedaco =
        c.chunked ? "10000\r\n" + std::string(0x10000, ' ') + "\r\n" : std::string(0x10000, ' ');
    while (!parar && std::chrono::steady_clock::now() - inicio < 20s && l.enviar(pedaco)) {
    }
    c.duracao = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - inicio);
    leitor.join();
  };
  std::vector<std::thread> remetentes;
  for (auto& c : sem_fim) remetentes.emplace_back([&] { enviar_sem_fim(c); });

  // Meanwhile everybody else is served.
  for (int i = 0; i < 10; ++i) {
    verificar_servico("while hostile clients hold connections");
    const auto r = programa_->enfileirar(OPERACAO);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->estado, 201);
    std::this_thread::sleep_for(200ms);
  }
  for (auto& t : remetentes) t.join();
  parar = true;
  gotejar.join();

  // Answered at once: past the limit, and without waiting for a body nobody wants. The server
  // then reads on for its short drain (2 s) and drops the connection: the sender is cut off
  // well before its own 20 s.
  for (const auto& c : sem_fim) {
    SCOPED_TRACE(c.metodo + " " + c.alvo + (c.chunked ? " chunked" : " Content-Length"));
    ASSERT_TRUE(c.resposta);
    EXPECT_EQ(c.resposta->estado, c.estado);
    EXPECT_LT(c.resposta_em, 5s);
    EXPECT_LT(c.duracao, 10s);
    std::printf("[ figure ] endless body (%s %s, %s) cut off after %.1f s\n", c.metodo.c_str(),
                c.alvo.c_str(), c.chunked ? "chunked" : "Content-Length",
                c.duracao.count() / 1000.0);
  }
  // Nothing of the slow clients' or the endless body's was stored: only the ten above.
  EXPECT_EQ(guardadas().size(), 10u);
  lentos.clear();
  verificar_servico("after the hostile clients left");
}

TEST_F(EntradaHostil, PathTricksReachNoOtherRoute) {
  struct Caso {
    std::string metodo, alvo;
    int estado;
    std::string corpo_inicio;
  };
  const std::vector<Caso> casos = {
      {"GET", "/api/../api/estado", 404, ""},
      {"GET", "/api/./estado", 404, ""},
      {"GET", "//api/estado", 404, ""},
      {"GET", "/api/estado/", 404, ""},
      {"GET", "/API/ESTADO", 404, ""},
      {"GET", "/api/%65stado", 404, ""},
      {"GET", "/saude%00", 404, ""},
      {"GET", "/saude;x=1", 404, ""},
      {"GET", "/api/fila/", 404, ""},
      {"GET", "/api/cache/", 404, ""},
      {"POST", "/api/fila/%2e%2e/repetir", 400, "Cannot parse `..` to a `u64`"},
      {"POST", "/api/fila/-1/repetir", 400, "Cannot parse `-1` to a `u64`"},
      {"POST", "/api/fila/18446744073709551616/descartar", 400,
       "Cannot parse `18446744073709551616` to a `u64`"},
      {"POST", "/api/fila/1/../../limpar", 404, ""},
      {"GET", "/api/cache/%ff", 400, "Invalid UTF-8 in `chave`"},
      {"GET", "/api/cache/..%2F..%2F..%2Fetc%2Fpasswd", 404, "{\"message\":"},
      {"GET", "/api/imagem?url=file:///etc/passwd", 400, "{\"message\":"},
      {"GET", "/api/imagem?url=http://127.0.0.1:1/x", 400, "{\"message\":"},
      {"GET", "http://127.0.0.1/saude", 404, ""},
      {"GET", "*", 404, ""},
      {"PUT", "/saude", 405, ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.metodo + " " + c.alvo);
    const auto r = pedir(porta(), c.metodo, c.alvo);
    ASSERT_TRUE(r) << programa_->diagnostico();
    EXPECT_EQ(r->estado, c.estado) << r->corpo;
    EXPECT_TRUE(r->corpo.starts_with(c.corpo_inicio)) << r->corpo;
  }
  const auto passwd = pedir(porta(), "GET", "/api/cache/..%2F..%2F..%2Fetc%2Fpasswd");
  ASSERT_TRUE(passwd);
  EXPECT_EQ(passwd->corpo.find("root:"), std::string::npos);
  verificar_nada_feito();
}

TEST_F(EntradaHostil, HeaderInjectionReachesNeitherOurAnswersNorTheCloud) {
  NuvemIdempotente nuvem(cloud_);
  // Into our answers, through the path, the query and the sign-in return.
  for (const std::string alvo : {"/api/cache/a%0D%0ASet-Cookie:%20x=1",
                                 "/auth/google/regresso?caminho=/%0D%0ASet-Cookie:%20x=1",
                                 "/api/fila?estado=%0D%0ASet-Cookie:%20x=1"}) {
    SCOPED_TRACE(alvo);
    const auto r = pedir(porta(), "GET", alvo);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->cabecalho("Set-Cookie")) << r->cabecalhos;
  }
  // Raw line tricks in our requests: a bare LF, a folded line, a NUL. None is taken as a
  // request that gets through.
  const std::string p = std::to_string(porta());
  const std::string corpo = OPERACAO.dump();
  const std::string resto =
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(corpo.size()) +
      "\r\nConnection: close\r\n\r\n" + corpo;
  using namespace std::string_literals;
  const std::vector<std::string> truques = {
      "Host: 127.0.0.1:" + p + "\nOrigin: https://malicioso.com\r\n",
      "Host: 127.0.0.1:" + p + "\r\nOrigin: https://malicioso.com\r\n X-Dobra: 1\r\n",
      "Host: 127.0.0.1:" + p + "\r\nOrigin: http://localhost\0.malicioso.com\r\n"s,
  };
  for (const auto& truque : truques) {
    const auto r = enviar_bruto(porta(), "POST /api/enfileirar HTTP/1.1\r\n" + truque + resto);
    if (r) {
      EXPECT_TRUE(r->estado == 400 || r->estado == 403) << r->estado << " " << r->corpo;
    }
  }
  EXPECT_EQ(guardadas().size(), 0u);

  // Into the cloud's requests, through an operation's key and token and a renewed token.
  auto op = OPERACAO;
  op["chave_idempotencia"] = "chave\r\nX-Injetado: 1";
  auto r = programa_->enfileirar(op);
  ASSERT_TRUE(r && r->estado == 201);
  op = OPERACAO;
  op["token"] = "t\r\nX-Injetado: 2";
  r = programa_->enfileirar(op);
  ASSERT_TRUE(r && r->estado == 201);
  op = OPERACAO;
  op["utilizador_id"] = "u1";
  r = programa_->enfileirar(op);
  ASSERT_TRUE(r && r->estado == 201);
  const auto renovado = programa_->pedir("POST", "/api/token",
                                         R"({"token":"t\r\nX-Injetado: 3","utilizador_id":"u1"})");
  ASSERT_TRUE(renovado);
  op = OPERACAO;
  op["chave_idempotencia"] = "limpa";
  r = programa_->enfileirar(op);
  ASSERT_TRUE(r && r->estado == 201);

  const auto sinc = programa_->pedir("POST", "/api/sincronizar");
  ASSERT_TRUE(sinc);
  ASSERT_TRUE(cloud_.wait_for_writes(1, 20s));
  std::this_thread::sleep_for(500ms);
  for (const auto& w : cloud_.requests()) {
    EXPECT_FALSE(w.header("X-Injetado")) << w.target;
    for (const auto& [nome, valor] : w.headers)
      EXPECT_EQ(valor.find_first_of("\r\n"), std::string::npos) << nome;
  }
  // The clean operation went; the three tainted ones (key, token, renewed token) did not, and
  // say why.
  const auto todas = guardadas();
  ASSERT_EQ(todas.size(), 4u);
  for (const auto& o : todas) {
    SCOPED_TRACE(o.dump());
    if (o["id"] == 4) {
      EXPECT_EQ(o["estado"], "sincronizado");
    } else {
      EXPECT_EQ(o["estado"], "erro");
      EXPECT_TRUE(o["ultimo_erro"].is_string());
    }
  }
  verificar_servico("after the injections");
  EXPECT_TRUE(programa_->terminar()) << programa_->diagnostico();
}

}  // namespace
}  // namespace pratovia::e2e
