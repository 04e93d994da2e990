/*
 * Exercises the logging module from the text of a filter to the bytes of a written line. Filter
 * cases parse a directive string and ask whether a level and target pair is admitted. Capture
 * cases log through the public functions while a Captura is alive and read the records back;
 * output cases install a process-wide spdlog sink over a string stream and search what it wrote.
 * Sinks are shared by the whole process, so a test that adds one takes it away before it ends, and
 * the check that nothing is admitted without sinks relies on that.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "core/log/aviso_limitado.hpp"
#include "core/log/filtro.hpp"
#include "core/log/log.hpp"
#include "core/log/saida.hpp"
#include "tests/support/captura_log.hpp"

namespace pratovia {
namespace {

using log::Nivel;

// One expected answer: whether a record of this level and target gets past the filter under test.
struct Admissao {
  Nivel nivel;
  const char* alvo;
  bool admitido;
};

// Parses the filter once and puts each case to it. The ASSERT returns from this helper alone, so
// after a text that does not parse the calling test goes on with its next call. The error is read
// only when the assertion fails, because gtest does not evaluate the streamed part otherwise.
void verificar(std::string_view texto, std::initializer_list<Admissao> casos) {
  const auto filtro = log::analisar_filtro(texto);
  ASSERT_TRUE(filtro.has_value()) << texto << ": " << filtro.error();
  for (const Admissao& c : casos) {
    // The failures share this source line, so the message has to name the filter, level and target
    // itself.
    EXPECT_EQ(log::admite(*filtro, c.nivel, c.alvo), c.admitido)
        << "'" << texto << "' " << log::nome_nivel(c.nivel) << " " << c.alvo;
  }
}

TEST(Log, FiltroPadrao) {
  EXPECT_EQ(log::FILTRO_PADRAO, "info,pratovia_core=debug");
  // The bare `info` applies where no directive matches the target. pratovia_core_extra merely
  // begins with the same letters as pratovia_core, with no `::` after them, so it falls back to
  // info and its debug record is refused.
  verificar(log::FILTRO_PADRAO, {{Nivel::info, "pratovia_desktop", true},
                                 {Nivel::depuracao, "pratovia_desktop", false},
                                 {Nivel::erro, "outro", true},
                                 {Nivel::depuracao, "pratovia_core", true},
                                 {Nivel::depuracao, "pratovia_core::sincronizacao", true},
                                 {Nivel::rastreio, "pratovia_core::sincronizacao", false},
                                 {Nivel::depuracao, "pratovia_core_extra", false},
                                 {Nivel::depuracao, "pratovia", false}});
}

// In the first filter a::b::c matches both `a` and `a::b` and takes trace from the longer one.
// a::bc matches `a` alone, so its warning is refused and its error passes, while b matches neither
// and gets the bare warn.
TEST(Log, DiretivasEAlvos) {
  // `a::b` covers `a::b` and `a::b::c`, not `a::bc`; the most specific directive wins.
  verificar("warn,a::b=trace,a=error", {{Nivel::rastreio, "a::b", true},
                                        {Nivel::rastreio, "a::b::c", true},
                                        {Nivel::aviso, "a::bc", false},
                                        {Nivel::erro, "a::bc", true},
                                        {Nivel::aviso, "a", false},
                                        {Nivel::aviso, "b", true},
                                        {Nivel::info, "b", false}});
  // Order does not decide specificity; among equal targets the later one holds.
  verificar("a::b=trace,a=off,a::b=info", {{Nivel::depuracao, "a::b::c", false},
                                           {Nivel::info, "a::b::c", true},
                                           {Nivel::erro, "a::x", false}});
  // A target alone admits everything from it; levels in any case; spaces around directives.
  verificar(" pratovia_core , WARN ", {{Nivel::rastreio, "pratovia_core::x", true},
                                       {Nivel::info, "outro", false},
                                       {Nivel::aviso, "outro", true}});
  // `off` refuses errors too, which sets it apart from the empty filter below.
  verificar("off", {{Nivel::erro, "x", false}});
  // A filter without directives: errors only.
  verificar("", {{Nivel::erro, "x", true}, {Nivel::aviso, "x", false}});
  // Empty pieces between commas are skipped and are not a parse error, so this behaves as the
  // empty filter does.
  verificar(",,", {{Nivel::erro, "x", true}, {Nivel::aviso, "x", false}});
  // A directive for one target gives the others no level of their own, so the warning from b is
  // refused.
  verificar("a=debug", {{Nivel::depuracao, "a::z", true}, {Nivel::aviso, "b", false}});
}

TEST(Log, FiltroQueNaoSeLeDaOPadrao) {
  // One bad directive spoils the whole text: in the first case `info` alone would be valid, yet
  // nothing of it is kept. The rest try an empty target, an empty level, a space or brackets in a
  // target and a second equals sign.
  for (const char* mau :
       {"info,pratovia=alto", "=debug", "a=", "a,b=sim", "a b=info", "a[x]=info", "a=debug=info"}) {
    EXPECT_FALSE(log::analisar_filtro(mau).has_value()) << mau;
    const log::Filtro f = log::filtro_ou_padrao(std::string(mau));
    // These three answers together identify the default: a filter open to everything would fail
    // the second, and one that admits errors only would fail the first and third.
    EXPECT_TRUE(log::admite(f, Nivel::depuracao, "pratovia_core::x")) << mau;
    EXPECT_FALSE(log::admite(f, Nivel::depuracao, "pratovia_desktop")) << mau;
    EXPECT_TRUE(log::admite(f, Nivel::info, "pratovia_desktop")) << mau;
  }
  const log::Filtro ausente = log::filtro_ou_padrao(std::nullopt);
  EXPECT_TRUE(log::admite(ausente, Nivel::info, "x"));
  // The byte 0xFF never occurs in UTF-8. The refused debug record shows that the text is not read
  // as `debug` with the stray byte dropped.
  const log::Filtro nao_utf8 = log::filtro_ou_padrao(std::string("debug\xFF"));
  EXPECT_FALSE(log::admite(nao_utf8, Nivel::depuracao, "x"));
  EXPECT_TRUE(log::admite(nao_utf8, Nivel::info, "x"));
  // Set but empty is a filter of its own, not the default.
  const log::Filtro vazio = log::filtro_ou_padrao(std::string());
  // The default admits this same record, so the refusal tells the two filters apart.
  EXPECT_FALSE(log::admite(vazio, Nivel::info, "x"));
  // A valid value is used.
  EXPECT_TRUE(log::admite(log::filtro_ou_padrao(std::string("trace")), Nivel::rastreio, "x"));
}

TEST(Log, CapturaGuardaNivelAlvoMensagemECampos) {
  // Has to exist before the first log call, since records logged with no sink present are dropped.
  log::Captura captura;
  log::info("pratovia_core::servidor", "servidor local a escutar",
            {{"porta", 4317}, {"endereco", "127.0.0.1"}});
  const std::string erro = "falhou \xC3\xA9";
  log::erro("pratovia_core::sincronizacao", "falha",
            {{"erro", erro}, {"tentativas", 3u}, {"online", false}, {"atraso", 1.5}});
  // Joining before the records are read makes this the third one for certain, and the indexes
  // below count on that order.
  std::thread([] { log::aviso("pratovia_desktop", "de outra thread"); }).join();

  const auto registos = captura.registos();
  // An ASSERT, because the indexing that follows would run past the end of a shorter list.
  ASSERT_EQ(registos.size(), 3u);
  EXPECT_EQ(registos[0].nivel, Nivel::info);
  EXPECT_EQ(registos[0].alvo, "pratovia_core::servidor");
  EXPECT_EQ(registos[0].mensagem, "servidor local a escutar");
  // campo gives a null pointer when the record has no such field, so the pointer is checked before
  // it is followed.
  ASSERT_NE(log::campo(registos[0], "porta"), nullptr);
  // The int literal is expected back as a signed 64-bit value, and 3u further down as an unsigned
  // one.
  EXPECT_EQ(*log::campo(registos[0], "porta"), log::ValorCampo(std::int64_t{4317}));
  EXPECT_EQ(log::texto_valor(*log::campo(registos[0], "endereco")), "127.0.0.1");
  EXPECT_EQ(log::campo(registos[0], "erro"), nullptr);
  EXPECT_EQ(registos[1].nivel, Nivel::erro);
  EXPECT_EQ(log::texto_valor(*log::campo(registos[1], "erro")), erro);
  EXPECT_EQ(*log::campo(registos[1], "tentativas"), log::ValorCampo(std::uint64_t{3}));
  EXPECT_EQ(log::texto_valor(*log::campo(registos[1], "online")), "false");
  EXPECT_EQ(log::texto_valor(*log::campo(registos[1], "atraso")), "1.5");
  EXPECT_EQ(registos[2].mensagem, "de outra thread");
  EXPECT_EQ(captura.com_mensagem("falha").size(), 1u);

  captura.limpar();
  EXPECT_TRUE(captura.registos().empty());
}

TEST(Log, CapturaComFiltroESemSumidouros) {
  {
    // The capture carries its own filter. Of the three calls below, the first passes as debug
    // under pratovia_core, the second meets `off`, and the third is one level finer than debug.
    // The braces end the capture's life before the checks that need no sink.
    log::Captura so_core(*log::analisar_filtro("off,pratovia_core=debug"));
    log::depuracao("pratovia_core::armazenamento", "dentro");
    log::erro("pratovia_desktop", "fora");
    log::rastreio("pratovia_core", "demasiado detalhe");
    ASSERT_EQ(so_core.registos().size(), 1u);
    EXPECT_EQ(so_core.registos()[0].mensagem, "dentro");
    // ativo answers for the sinks now in place without logging anything.
    EXPECT_TRUE(log::ativo(Nivel::depuracao, "pratovia_core::x"));
    EXPECT_FALSE(log::ativo(Nivel::erro, "pratovia_desktop"));
  }
  // With no sink left, nothing is admitted and records are dropped.
  EXPECT_FALSE(log::ativo(Nivel::erro, "pratovia_core"));
  log::erro("pratovia_core", "para ninguém");
}

log::Registo registo_exemplo() {
  using namespace std::chrono;
  // The seconds are 2026-03-01T12:00:00Z. The extra 789 ns show that the written fraction is cut
  // to microseconds and not rounded, giving .123456 and not .123457. The implicit conversion needs
  // a system_clock that ticks in nanoseconds.
  log::Registo r{
      Nivel::info,
      "pratovia_core::servidor",
      "servidor local a escutar",
      {{"porta", 4317}, {"erro", "sem rede"}},
      system_clock::time_point(seconds(1772366400) + microseconds(123456) + nanoseconds(789))};
  return r;
}

// Level names are right-aligned to five characters, so INFO and WARN follow two spaces and DEBUG
// one. Field values are written without quotes, even `sem rede` with its space.
TEST(Log, FormatoDaLinha) {
  EXPECT_EQ(log::formatar_linha(registo_exemplo(), false),
            "2026-03-01T12:00:00.123456Z  INFO servidor local a escutar porta=4317 erro=sem rede");
  log::Registo aviso = registo_exemplo();
  aviso.nivel = Nivel::aviso;
  // Without fields the line must end right after the message, with no trailing space.
  aviso.campos.clear();
  EXPECT_EQ(log::formatar_linha(aviso, false),
            "2026-03-01T12:00:00.123456Z  WARN servidor local a escutar");
  aviso.nivel = Nivel::depuracao;
  EXPECT_EQ(log::formatar_linha(aviso, false),
            "2026-03-01T12:00:00.123456Z DEBUG servidor local a escutar");

  const std::string cor = log::formatar_linha(registo_exemplo(), true);
  // The codes are dim for the time and the equals sign, green for INFO and italic for field names,
  // each closed by a reset. The padding space of the level sits inside the coloured part.
  EXPECT_EQ(
      cor,
      "\x1b[2m2026-03-01T12:00:00.123456Z\x1b[0m \x1b[32m INFO\x1b[0m servidor local a "
      "escutar \x1b[3mporta\x1b[0m\x1b[2m=\x1b[0m4317 \x1b[3merro\x1b[0m\x1b[2m=\x1b[0msem rede");
  // The target is never written.
  EXPECT_EQ(cor.find("pratovia_core"), std::string::npos);
}

TEST(Log, NoColor) {
  EXPECT_TRUE(log::cores_ativas(std::nullopt));
  EXPECT_TRUE(log::cores_ativas(std::string()));
  // Any non-empty readable value turns colours off, whatever it says, so "0" does the same as "1".
  EXPECT_FALSE(log::cores_ativas(std::string("1")));
  EXPECT_FALSE(log::cores_ativas(std::string("0")));
  EXPECT_TRUE(log::cores_ativas(std::string("\xFF")));  // not valid UTF-8: colours stay on
}

TEST(Log, SaidaDoProcessoFiltraEEscreveLinhas) {
  std::ostringstream saida;
  // The sink keeps a reference to the stream, so the stream is declared first and outlives it.
  auto destino = std::make_shared<spdlog::sinks::ostream_sink_mt>(saida);
  ASSERT_TRUE(log::instalar_saida(log::filtro_ou_padrao(std::nullopt), false, destino));
  // A second install is refused and changes nothing.
  EXPECT_FALSE(log::instalar_saida(log::filtro_tudo(), true, destino).has_value());

  log::info("pratovia_desktop", "janela criada", {{"largura", 1280}});
  log::depuracao("pratovia_desktop", "escondido");
  log::depuracao("pratovia_core::estado", "visivel");
  log::remover_saida();
  log::erro("pratovia_desktop", "depois de remover");

  const std::string texto = saida.str();
  // The time at the start of the line comes from the real clock, so the search begins after it.
  // The newline in the pattern pins down that nothing follows the last field.
  EXPECT_NE(texto.find("  INFO janela criada largura=1280\n"), std::string::npos) << texto;
  EXPECT_NE(texto.find(" DEBUG visivel\n"), std::string::npos) << texto;
  // The refused second install asked for an open filter and colours. Finding neither the debug
  // record here nor an escape character below shows that the first settings stayed.
  EXPECT_EQ(texto.find("escondido"), std::string::npos) << texto;
  EXPECT_EQ(texto.find("depois de remover"), std::string::npos) << texto;
  EXPECT_EQ(texto.find('\x1b'), std::string::npos) << texto;

  // After removal it can be installed again, now with colours.
  std::ostringstream com_cor;
  ASSERT_TRUE(log::instalar_saida(log::filtro_tudo(), true,
                                  std::make_shared<spdlog::sinks::ostream_sink_mt>(com_cor)));
  log::info("x", "colorido");
  // Removal must come before com_cor goes out of scope, because the installed sink writes into it.
  log::remover_saida();
  EXPECT_NE(com_cor.str().find("\x1b[32m INFO\x1b[0m colorido"), std::string::npos);
}

// A thread that is never joined (the dashboard launcher) may log while the process runs its exit
// handlers. The handler registered here runs after everything constructed later is destroyed,
// the sinks' list among them unless it is never destroyed; the sanitizer build then reports the
// freed list and the child does not exit 0. A fresh process, so the list is built after the
// handler is registered.
void registar_na_saida() {
  log::info("pratovia_core", "registo durante a saida");
}

TEST(Log, ARecordDuringTheExitHandlersFindsTheSinksStillThere) {
  // In this style gtest starts the test binary again for the child instead of continuing from a
  // fork, which gives the fresh process that the test needs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(registar_na_saida);
        log::info("pratovia_core", "antes da saida");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// While a cause lasts (a full disk fails every write) the warning is one line per interval, and
// the next line tells how many occurrences it left out.
TEST(Log, ALastingWarningIsOneLinePerIntervalWithTheCountLeftOut) {
  log::Captura captura;
  // Starts at the clock's zero, so the first warning must be written without an earlier one to
  // measure from.
  auto agora = std::chrono::steady_clock::time_point{};
  // The clock is a lambda that reads agora by reference, so moving that variable moves time for
  // the limiter and the test never sleeps.
  log::AvisoLimitado aviso("pratovia_core::servidor", "escrita falhada", std::chrono::seconds(60),
                           [&] { return agora; });
  for (int i = 0; i < 5; ++i) aviso.avisar("I/O error: No space left on device");
  agora += std::chrono::seconds(59);
  aviso.avisar("I/O error: No space left on device");
  ASSERT_EQ(captura.com_mensagem("escrita falhada").size(), 1u);
  // Now exactly 60 seconds after the first line: the boundary itself already counts as a new
  // interval.
  agora += std::chrono::seconds(1);
  aviso.avisar("I/O error: Input/output error");

  const auto registos = captura.com_mensagem("escrita falhada");
  ASSERT_EQ(registos.size(), 2u);
  for (const auto& r : registos) EXPECT_EQ(r.nivel, Nivel::aviso);
  EXPECT_EQ(*log::campo(registos[0], "erro"),
            log::ValorCampo(std::string("I/O error: No space left on device")));
  EXPECT_EQ(*log::campo(registos[0], "omitidos"), log::ValorCampo(std::uint64_t{0}));
  EXPECT_EQ(*log::campo(registos[1], "erro"),
            log::ValorCampo(std::string("I/O error: Input/output error")));
  // Four of the five calls at time zero plus the one at 59 seconds were left out, which makes 5.
  // The call that writes the line is not counted.
  EXPECT_EQ(*log::campo(registos[1], "omitidos"), log::ValorCampo(std::uint64_t{5}));
}

}  // namespace
}  // namespace pratovia
