// The router and its rejections: 404 and 405 with `allow`, HEAD, path parameters, the body
// limits (declared and chunked), the JSON, query and path rejections with their statuses,
// content types and fixed texts, and a client that goes away while its work is stored.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "tests/core/server/fixture.hpp"

namespace pratovia::testing {
namespace {

const std::string TEXTO = "text/plain; charset=utf-8";
const std::string OPERACAO = R"({"tipo":"venda","rota":"/api/vendas"})";

// gtest builds a new fixture for each test, so each one starts its own server, and the counts and
// ids expected below start from an empty queue.
class Rotas : public ::testing::Test {
 public:
  ServidorTeste s;
  // Counts straight from the store, not over HTTP, so a rejection is checked by its effect and not
  // only by its answer. Only pending operations count, up to 1000; a failed read makes value()
  // throw and the test fail.
  std::size_t operacoes() { return listar_pendentes(s.armazenamento(), 1000).value().size(); }
};

TEST_F(Rotas, CaminhoDesconhecidoEBarraFinalDao404Vazio) {
  // Paths match exactly: a final slash, a doubled one, another letter case or an empty id segment
  // each miss the route.
  for (const char* alvo : {"/api/fila/", "/api/nada", "/api/cache/", "/API/FILA", "/saude/",
                           "//saude", "/api/fila/1/repetir/", "/api/fila//repetir"}) {
    auto r = s.pedir("GET", alvo);
    EXPECT_EQ(r.estado, 404u) << alvo;
    EXPECT_EQ(r.corpo, "") << alvo;
    EXPECT_EQ(r.cabecalho("content-length"), "0") << alvo;
  }
  EXPECT_EQ(s.pedir("GET", "/api/fila").estado, 200u);
  // The query takes no part in the match, and a value for estado that names no state is not
  // refused.
  EXPECT_EQ(s.pedir("GET", "/api/fila?estado=x").estado, 200u);
}

TEST_F(Rotas, MetodoNaoServidoDa405ComAllow) {
  struct Caso {
    const char* metodo;
    const char* alvo;
    const char* permitidos;
  };
  // `allow` is compared as one string, so the order of the methods and the lack of spaces count.
  // The queue is empty, yet /api/fila/7/repetir gives 405: the method is judged by the route,
  // before the id is looked up. BREW shows that an unknown method name is treated like a known
  // one.
  const Caso casos[] = {
      {"PUT", "/saude", "GET,HEAD"},
      {"POST", "/api/estado", "GET,HEAD"},
      {"DELETE", "/api/cache/x", "GET,HEAD,PUT"},
      {"POST", "/api/cache", "GET,HEAD,PUT"},
      {"GET", "/api/enfileirar", "POST"},
      {"GET", "/api/fila/7/repetir", "POST"},
      {"PATCH", "/api/fila", "GET,HEAD"},
      {"BREW", "/api/copia", "POST"},
  };
  for (const Caso& c : casos) {
    auto r = s.pedir(c.metodo, c.alvo);
    EXPECT_EQ(r.estado, 405u) << c.metodo << " " << c.alvo;
    EXPECT_EQ(r.cabecalho("allow"), c.permitidos) << c.metodo << " " << c.alvo;
    EXPECT_EQ(r.corpo, "");
  }
}

TEST_F(Rotas, HeadCorreOGetSemCorpo) {
  auto get = s.pedir("GET", "/saude");
  Ligacao l(s.porta());
  l.enviar(montar_pedido("HEAD", "/saude", "", {}, s.porta()));
  // The HEAD answer declares the length of the GET's body but sends none, so the reader is told
  // not to wait for it.
  auto head = l.ler(true);
  EXPECT_EQ(head.estado, 200u);
  EXPECT_EQ(head.cabecalho("content-type"), "application/json");
  EXPECT_EQ(head.cabecalho("content-length"), std::to_string(get.corpo.size()));
  EXPECT_EQ(head.corpo, "");
  // The connection goes on: had a body been sent, this would read it as a response.
  l.enviar(montar_pedido("GET", "/saude", "", {}, s.porta()));
  EXPECT_EQ(l.ler().corpo, get.corpo);
}

TEST_F(Rotas, JsonExigeTipoDeConteudoJson) {
  for (const char* tipo :
       {"", "text/plain", "application/jsonx", "application/x-json", "json", "application/"}) {
    Cabecalhos h;
    // The empty entry stands for a request with no Content-Type header at all, not for an empty
    // value.
    if (*tipo) h.emplace_back("Content-Type", tipo);
    auto r = s.pedir("POST", "/api/enfileirar", OPERACAO, h);
    EXPECT_EQ(r.estado, 415u) << tipo;
    EXPECT_EQ(r.cabecalho("content-type"), TEXTO);
    EXPECT_EQ(r.corpo, "Expected request with `Content-Type: application/json`");
  }
  // Checked before the accepted types below, as each of those stores an operation.
  EXPECT_EQ(operacoes(), 0u);
  // The accepted forms: a parameter after the type, any letter case, and a subtype ending in
  // +json.
  for (const char* tipo : {"application/json", "application/json; charset=utf-8",
                           "Application/JSON", "application/vnd.pratovia+json"}) {
    EXPECT_EQ(s.pedir("POST", "/api/enfileirar", OPERACAO, {{"Content-Type", tipo}}).estado, 201u)
        << tipo;
  }
}

TEST_F(Rotas, RejeicoesDeCorpoConsultaECaminho) {
  struct Caso {
    const char* metodo;
    std::string alvo;
    std::string corpo;
    unsigned estado;
    std::string inicio;  // the body starts with it (the whole body when `exato`)
    bool exato;
  };
  // Text that is not one whole JSON value gives 400, while valid JSON of the wrong shape gives
  // 422. An explicit null for `metodo` is refused, though leaving the field out is fine.
  // 18446744073709551616 is 2^64, one more than a u64 holds. %FF never occurs in UTF-8, and %C3
  // opens a two-byte sequence that the path then cuts short.
  const Caso casos[] = {
      {"POST", "/api/enfileirar", "{", 400, "Failed to parse the request body as JSON: ", false},
      {"POST", "/api/enfileirar", "", 400, "Failed to parse the request body as JSON: ", false},
      {"POST", "/api/enfileirar", OPERACAO + " x", 400,
       "Failed to parse the request body as JSON: ", false},
      {"POST", "/api/enfileirar", R"({"tipo":"v"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `rota`", false},
      {"POST", "/api/enfileirar", R"({"tipo":"v","tipo":"w","rota":"/x"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `tipo`", false},
      {"POST", "/api/enfileirar", R"({"tipo":1,"rota":"/x"})", 422,
       "Failed to deserialize the JSON body into the target type: ", false},
      {"POST", "/api/enfileirar", R"({"tipo":"v","rota":"/x","metodo":null})", 422,
       "Failed to deserialize the JSON body into the target type: ", false},
      {"GET", "/api/fila?limite=abc", "", 400, "Failed to deserialize query string: ", false},
      {"GET", "/api/fila?limite=", "", 400, "Failed to deserialize query string: ", false},
      {"GET", "/api/fila?limite=-1", "", 400, "Failed to deserialize query string: ", false},
      {"GET", "/api/fila?limite=1&limite=2", "", 400,
       "Failed to deserialize query string: duplicate field `limite`", true},
      {"GET", "/api/fila?limite=18446744073709551616", "", 400,
       "Failed to deserialize query string: ", false},
      {"POST", "/api/fila/abc/repetir", "", 400, "Cannot parse `abc` to a `u64`", true},
      {"POST", "/api/fila/-1/repetir", "", 400, "Cannot parse `-1` to a `u64`", true},
      {"POST", "/api/fila/++7/descartar", "", 400, "Cannot parse `++7` to a `u64`", true},
      {"POST", "/api/fila/18446744073709551616/repetir", "", 400,
       "Cannot parse `18446744073709551616` to a `u64`", true},
      {"POST", "/api/fila/%FF/repetir", "", 400, "Invalid UTF-8 in `id`", true},
      {"GET", "/api/cache/a%C3", "", 400, "Invalid UTF-8 in `chave`", true},
  };
  for (const Caso& c : casos) {
    // The POST cases carry the JSON content type; without it the body cases would stop at 415 and
    // never reach the parser.
    auto r =
        s.pedir(c.metodo, c.alvo, c.corpo, std::string(c.metodo) == "POST" ? JSON : Cabecalhos{});
    EXPECT_EQ(r.estado, c.estado) << c.alvo << " " << c.corpo;
    EXPECT_EQ(r.cabecalho("content-type"), TEXTO) << c.alvo << " " << c.corpo;
    if (c.exato) {
      EXPECT_EQ(r.corpo, c.inicio);
    } else {
      EXPECT_TRUE(r.corpo.starts_with(c.inicio)) << r.corpo;
      // Strictly longer, so an answer made of the fixed prefix alone fails.
      EXPECT_GT(r.corpo.size(), c.inicio.size()) << "a description follows: " << r.corpo;
    }
  }
  EXPECT_EQ(operacoes(), 0u);
}

TEST_F(Rotas, IdComMaisEIdMaximoChegamAoManipulador) {
  s.enfileirar();
  // With the one above this makes seven operations, ids 1 to 7, so id 7 is the last one stored.
  for (int i = 0; i < 6; ++i) s.enfileirar();
  // One leading plus is part of the number, so +7 is 7; in a path it is not read as a space. Two
  // pluses are refused in the test above.
  auto r = s.pedir("POST", "/api/fila/+7/descartar");
  EXPECT_EQ(r.estado, 200u);
  EXPECT_EQ(r.corpo, R"({"ok":true})");
  EXPECT_EQ(listar_por_estado(s.armazenamento(), "descartada", 10).value().at(0).id, 7u);
  // The largest u64 passes the parser and reaches the handler, which finds no such operation: 200
  // with ok false, not a 400.
  EXPECT_EQ(s.pedir("POST", "/api/fila/18446744073709551615/repetir").corpo, R"({"ok":false})");
  // %37 is the digit 7, so the id is decoded before it is parsed. The operation was discarded
  // above, and repeating it still succeeds.
  EXPECT_EQ(s.pedir("POST", "/api/fila/%37/repetir").corpo, R"({"ok":true})");
}

TEST_F(Rotas, BarraCodificadaFicaDentroDaChave) {
  // %7C is |, %3A is : and %2F is /. The route has to be matched before the key is decoded, or the
  // decoded slashes would split it into more segments.
  const std::string alvo = "/api/cache/img%7Chttp%3A%2F%2Fx%2Fa.png";
  EXPECT_EQ(s.json("PUT", alvo, R"({"b":1})").estado, 200u);
  auto lida = s.pedir("GET", alvo);
  EXPECT_EQ(lida.estado, 200u);
  EXPECT_EQ(lida.corpo, R"({"b":1})");
  EXPECT_EQ(s.pedir("GET", "/api/cache?prefixo=img%7C").corpo,
            R"({"chaves":["img|http://x/a.png"]})");
  // Unescaped, the slashes are path separators and no route matches.
  EXPECT_EQ(s.pedir("GET", "/api/cache/img|http://x/a.png").estado, 404u);
}

TEST_F(Rotas, CorpoDe3MiBE413NaFilaEAceiteNaCache) {
  // 3 MiB of letters plus two quotes: a JSON string, valid as a cache value by itself and as the
  // payload of an operation. The limit belongs to the route, so the same text is refused by one
  // and kept by the other.
  const std::string grande = "\"" + std::string(3 * 1024 * 1024, 'a') + "\"";
  auto fila =
      s.json("POST", "/api/enfileirar", R"({"tipo":"v","rota":"/x","payload":)" + grande + "}");
  EXPECT_EQ(fila.estado, 413u);
  EXPECT_EQ(fila.cabecalho("content-type"), TEXTO);
  EXPECT_EQ(fila.corpo, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(operacoes(), 0u);

  auto cache = s.json("PUT", "/api/cache/grande", grande);
  EXPECT_EQ(cache.estado, 200u);
  EXPECT_EQ(s.pedir("GET", "/api/cache/grande").corpo, grande);

  // Exactly the limit is still accepted.
  const std::string limite = R"({"tipo":"v","rota":"/x","payload":")";
  // The prefix has 35 bytes and the closing quote and brace 2, so 2097152 - 35 - 2 = 2097115
  // letters make exactly 2 MiB.
  std::string justo = limite + std::string(2 * 1024 * 1024 - limite.size() - 2, 'b') + "\"}";
  ASSERT_EQ(justo.size(), 2u * 1024 * 1024);
  EXPECT_EQ(s.json("POST", "/api/enfileirar", justo).estado, 201u);
}

TEST_F(Rotas, CorpoLongoLidoDoTextoRecusaComoOCurto) {
  // A long body's record is read from its text, a short one's from a tree: the same answers.
  const std::string longo(100 * 1024, 'a');
  // Each pair has the same mistake, once in a short body and once beside a 100 KiB value. Where
  // the mistake comes before the long value, its position is the same in both and the whole texts
  // must match.
  const struct {
    const char* metodo;
    const char* alvo;
    std::string curto, comprido;
    bool mesma_posicao;  // false: the refusal is placed after the long value
  } casos[] = {
      {"POST", "/api/enfileirar", R"({"tipo":1,"rota":"/x"})",
       R"({"tipo":1,"rota":"/x","extra":")" + longo + "\"}", true},
      {"PUT", "/api/cache", R"([{"chave":"a","chave":"b","valor":1}])",
       R"([{"chave":"a","chave":"b","valor":")" + longo + "\"}]", true},
      {"PUT", "/api/cache", R"([{"chave":"a","valor":1},["b"]])",
       R"([{"chave":"a","valor":")" + longo + "\"},[\"b\"]]", false},
      {"POST", "/api/enfileirar", R"(["t","e","POST"])", R"(["t","e",")" + longo + "\"]", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.curto);
    const auto curto = s.json(c.metodo, c.alvo, c.curto);
    const auto comprido = s.json(c.metodo, c.alvo, c.comprido);
    EXPECT_EQ(curto.estado, 422u);
    EXPECT_EQ(comprido.estado, 422u);
    if (c.mesma_posicao) {
      EXPECT_EQ(curto.corpo, comprido.corpo);
    } else {
      // The long value moves the reported position, so only the text before " at line" is
      // compared. If that mark is missing, find() gives npos and the whole texts are compared.
      EXPECT_EQ(curto.corpo.substr(0, curto.corpo.find(" at line")),
                comprido.corpo.substr(0, comprido.corpo.find(" at line")));
    }
  }
  EXPECT_EQ(operacoes(), 0u);
}

TEST_F(Rotas, CorpoChunkedAcimaDoLimiteERecusadoAntesDoFim) {
  Ligacao l(s.porta());
  l.enviar("POST /api/enfileirar HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.porta()) +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string pedaco(512 * 1024, ' ');
  char tamanho[32];
  // A chunk starts with its size in hexadecimal: 524288 bytes are sent as 80000. Four chunks make
  // exactly the 2 MiB that is still accepted, so the fifth is the one that passes the limit.
  std::snprintf(tamanho, sizeof tamanho, "%zx\r\n", pedaco.size());
  // 2.5 MiB of chunks and no last chunk: the answer can only come from the limit.
  for (int i = 0; i < 5; ++i) l.enviar(std::string(tamanho) + pedaco + "\r\n");
  auto r = l.ler();
  EXPECT_EQ(r.estado, 413u);
  EXPECT_EQ(r.corpo, "Failed to buffer the request body: length limit exceeded");
  EXPECT_TRUE(r.fechou);
  EXPECT_EQ(operacoes(), 0u);
}

TEST_F(Rotas, CorpoChunkedDentroDoLimiteEAceite) {
  Ligacao l(s.porta());
  l.enviar("POST /api/enfileirar HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.porta()) +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  // The cut falls inside the name `rota`, so the chunks must be joined before parsing. Their
  // sizes, 15 and 10 bytes, go out as f and a. The space after the closing brace is allowed,
  // unlike the " x" refused above.
  for (std::string_view parte :
       {std::string_view(R"({"tipo":"v","ro)"), std::string_view(R"(ta":"/x"} )")}) {
    char tamanho[32];
    std::snprintf(tamanho, sizeof tamanho, "%zx\r\n", parte.size());
    l.enviar(std::string(tamanho) + std::string(parte) + "\r\n");
  }
  l.enviar("0\r\n\r\n");
  auto r = l.ler();
  EXPECT_EQ(r.estado, 201u) << r.corpo;
  // The body was read to its last chunk, so the connection can carry another request.
  EXPECT_FALSE(r.fechou);
  l.enviar(montar_pedido("GET", "/saude", "", {}, s.porta()));
  EXPECT_EQ(l.ler().estado, 200u);
}

TEST_F(Rotas, CorpoQueNaoSeLeAteAoFimDa400) {
  Ligacao l(s.porta());
  // zz is not a hexadecimal size, so the framing itself is broken. That is a 400 with the same
  // opening words as the 413 for length.
  l.enviar("POST /api/enfileirar HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.porta()) +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  auto r = l.ler();
  EXPECT_EQ(r.estado, 400u);
  EXPECT_TRUE(r.corpo.starts_with("Failed to buffer the request body: ")) << r.corpo;
}

TEST_F(Rotas, EsperarContinuarSoDepoisDeVerOLimite) {
  Ligacao l(s.porta());
  const std::string cabeca =
      "POST /api/enfileirar HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.porta()) +
      "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n";
  l.enviar(cabeca + "Content-Length: " + std::to_string(OPERACAO.size()) + "\r\n\r\n");
  // The client holds its body back until this interim answer, so the server must send it before it
  // tries to read the body.
  EXPECT_EQ(l.ler().estado, 100u);
  l.enviar(OPERACAO);
  EXPECT_EQ(l.ler().estado, 201u);

  Ligacao grande(s.porta());
  // 3000000 is over the 2097152 allowed, and the declared length is enough to refuse it: the first
  // answer is already the 413, with no 100 before it.
  grande.enviar(cabeca + "Content-Length: 3000000\r\n\r\n");
  auto r = grande.ler();
  EXPECT_EQ(r.estado, 413u);
  EXPECT_EQ(operacoes(), 1u);
}

TEST_F(Rotas, CorpoNaoLidoFechaALigacaoDepoisDaResposta) {
  Ligacao l(s.porta());
  // This route answers without using its body. Left on a kept connection, the unread bytes would
  // be taken for the start of the next request, so the connection has to close.
  l.enviar(montar_pedido("POST", "/api/fila/limpar", "ignorado", {}, s.porta()));
  auto r = l.ler();
  EXPECT_EQ(r.estado, 200u);
  EXPECT_TRUE(r.fechou);
  EXPECT_TRUE(l.fechada());
}

TEST_F(Rotas, CorpoSemFimECortadoDepoisDaDrenagemMesmoQueNaoPareDeChegar) {
  // A body past the limit (declared, or chunks that go on) is answered at once; the server
  // then reads and drops what still comes for a short while and closes. A sender that never
  // pauses must not keep the connection open past that.
  const std::pair<const char*, const char*> casos[] = {
      {"Content-Length: 100000000000\r\n", ""},
      {"Transfer-Encoding: chunked\r\n", "10000\r\n"},
  };
  for (const auto& [enquadramento, pedaco_cabeca] : casos) {
    SCOPED_TRACE(enquadramento);
    Ligacao l(s.porta());
    l.enviar("POST /api/enfileirar HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.porta()) +
             "\r\nContent-Type: application/json\r\n" + enquadramento + "\r\n");
    using Relogio = std::chrono::steady_clock;
    const auto inicio = Relogio::now();
    // Written by the sender's thread and read only after join(), so it needs no lock.
    Relogio::time_point fim_envio{};
    // Sending has its own thread so that the answer can be read while the body is still arriving.
    std::thread remetente([&] {
      const std::string pedaco =
          std::string(pedaco_cabeca) + std::string(0x10000, 'x') + (*pedaco_cabeca ? "\r\n" : "");
      // The 30 s bound lets join() return even if the server never closes; the 10 s check below
      // then fails instead of the test hanging.
      while (Relogio::now() - inicio < std::chrono::seconds(30)) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole test process.
        if (::send(l.socket().native_handle(), pedaco.data(), pedaco.size(), MSG_NOSIGNAL) < 0)
          break;
      }
      fim_envio = Relogio::now();
    });
    auto r = l.ler();
    EXPECT_EQ(r.estado, 413u);
    remetente.join();
    EXPECT_LT(fim_envio - inicio, std::chrono::seconds(10));
  }
  EXPECT_EQ(operacoes(), 0u);
}

TEST_F(Rotas, ClienteQueSaiDuranteOGuardarDeixaAOperacaoGuardada) {
  // The test holds the engine's one write transaction, so the enqueue's task waits in the
  // pool while its client goes away.
  auto tx = s.armazenamento().base_dados.begin_write();
  ASSERT_TRUE(tx.has_value());
  {
    Ligacao l(s.porta());
    l.enviar(montar_pedido("POST", "/api/enfileirar", OPERACAO, JSON, s.porta()));
    // Gives the server time to read the request and hand the work to the pool before the client
    // leaves.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    l.fechar();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Still nothing stored: the task is waiting for the write transaction held here, so what appears
  // later was written after the client had gone.
  EXPECT_EQ(operacoes(), 0u);
  // Ending this transaction without changes lets the waiting task begin its own.
  ASSERT_TRUE(std::move(*tx).abort().has_value());
  bool guardada = false;
  // Nobody is left to receive an answer, so the store is polled, for up to 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && !guardada; ++i) {
    guardada = operacoes() == 1;
    if (!guardada) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(guardada);
  EXPECT_EQ(s.pedir("GET", "/saude").estado, 200u);
}

}  // namespace
}  // namespace pratovia::testing
