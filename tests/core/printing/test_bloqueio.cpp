// The print handler and its lock: one job at a time in arrival order, requests abandoned while
// they wait or while their job runs, and the replies of each outcome.

#include <gtest/gtest.h>

#include "ambiente.hpp"
#include "core/impressao/bloqueio.hpp"
#include "core/impressao/impressao.hpp"
#include "executor_teste.hpp"
#include "tests/support/captura_log.hpp"

namespace pratovia {
namespace {

using plataforma::PaginaFalsa;
using testing::AmbienteFalso;
using testing::esperar_que;
using testing::impressora_falsa;
using testing::Portoes;
using testing::RuntimeTeste;

// Enough to pass the handler's look at the first bytes; the pages come from the fake renderer, not
// from this text.
const std::string PDF = "%PDF-1.4 fake";

// One printer, which is also the default, and a document of one page. Members are destroyed in
// reverse order: the runtime goes first and joins its thread while the gates and the fake system
// used by the hook still exist.
struct Cenario {
  AmbienteFalso ambiente{
      {impressora_falsa("Caixa", 576, 1000, 203, 203)}, "Caixa", {PaginaFalsa{{288, 100}, 0}}};
  Portoes portoes;
  RuntimeTeste runtime;

  Cenario() {
    // Runs as each job starts. `passar` records the title first and then blocks while that title's
    // gate is closed, which lets a test hold a job in the middle of printing.
    ambiente.sistema->ao_iniciar([this](const std::string& t) { portoes.passar(t); });
  }
  // Must come before the runtime is destroyed: its thread ends only when no request is left, and a
  // request may be waiting for a job held at a gate.
  ~Cenario() { portoes.abrir_todos(); }

  // Starts the request and returns without waiting for it. The title doubles as the name of the
  // job's gate, so a gate must be closed before the request is made.
  std::shared_ptr<testing::Pedido> pedir(const std::string& titulo, std::string corpo = PDF) {
    OpcoesImpressao o;
    o.nome = titulo;
    return runtime.lancar(imprimir(std::move(corpo), o));
  }
  // True also for a job still held at its gate, because the title is recorded before the wait.
  // False if it has not started within 10 s.
  bool iniciado(const std::string& titulo) {
    return esperar_que([&] {
      auto v = portoes.iniciados();
      return std::find(v.begin(), v.end(), titulo) != v.end();
    });
  }
  // Titles in the order the fake system recorded the jobs, so a request that never reached the
  // printer is absent.
  std::vector<std::string> titulos() {
    std::vector<std::string> v;
    for (const auto& t : ambiente.sistema->trabalhos()) v.push_back(t.titulo);
    return v;
  }
};

// 0 stands for no reply: the request is still running or ended with an exception. The mutex is
// needed because the runtime's thread fills in the result.
unsigned estado(const std::shared_ptr<testing::Pedido>& p) {
  std::lock_guard b(p->guarda);
  return p->resposta ? p->resposta->estado : 0;
}

// The exception has to be rethrown to see its type. Only Asio's operation_aborted counts as a
// cancellation; no exception, or a different one, gives false.
bool abortado(const std::shared_ptr<testing::Pedido>& p) {
  std::lock_guard b(p->guarda);
  if (!p->excecao) return false;
  try {
    std::rethrow_exception(p->excecao);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// A is held at its gate while B and C queue up. Waiting for the count to reach 1 before asking for
// C fixes the arrival order, which the order of the recorded jobs is then checked against.
TEST(BloqueioImpressao, JobsRunOneAtATimeInTheOrderTheyAsked) {
  Cenario c;
  c.portoes.fechar("A");
  auto a = c.pedir("A");
  ASSERT_TRUE(c.iniciado("A"));
  auto b = c.pedir("B");
  ASSERT_TRUE(esperar_que([] { return bloqueio_impressao().em_espera() == 1; }));
  auto d = c.pedir("C");
  ASSERT_TRUE(esperar_que([] { return bloqueio_impressao().em_espera() == 2; }));
  EXPECT_EQ(c.portoes.iniciados(), std::vector<std::string>{"A"});
  // While A prints, each later job waits for it to end.
  c.ambiente.sistema->ao_iniciar([&](const std::string& t) {
    // Looks at the jobs recorded so far: when C starts, for instance, both A and B must already be
    // marked as ended.
    auto feitos = c.ambiente.sistema->trabalhos();
    for (const auto& f : feitos) EXPECT_TRUE(f.terminado) << t << " started before " << f.titulo;
    // Still needed in this hook, or the titles would no longer be recorded nor the gates obeyed.
    c.portoes.passar(t);
  });
  c.portoes.abrir("A");
  ASSERT_TRUE(esperar_que([&] { return a->acabou() && b->acabou() && d->acabou(); }));
  EXPECT_EQ(estado(a), 200u);
  EXPECT_EQ(estado(b), 200u);
  EXPECT_EQ(estado(d), 200u);
  EXPECT_EQ(c.titulos(), (std::vector<std::string>{"A", "B", "C"}));
  // Free once both the reply and the job are done with it.
  EXPECT_TRUE(esperar_que([] { return !bloqueio_impressao().ocupado(); }));
}

// B is cancelled between A, which holds the lock, and C, which is behind it. The queue must close
// the gap: C still gets its turn and B never becomes a job.
TEST(BloqueioImpressao, ARequestAbandonedWhileWaitingLeavesTheQueue) {
  Cenario c;
  c.portoes.fechar("A");
  auto a = c.pedir("A");
  ASSERT_TRUE(c.iniciado("A"));
  auto b = c.pedir("B");
  ASSERT_TRUE(esperar_que([] { return bloqueio_impressao().em_espera() == 1; }));
  auto d = c.pedir("C");
  ASSERT_TRUE(esperar_que([] { return bloqueio_impressao().em_espera() == 2; }));
  // The cancellation is only posted to the runtime's thread, so its effect can't be checked until
  // the request is seen to end.
  c.runtime.cancelar(b);
  ASSERT_TRUE(esperar_que([&] { return b->acabou(); }));
  EXPECT_TRUE(abortado(b));
  // Down from 2: only C is left waiting.
  EXPECT_EQ(bloqueio_impressao().em_espera(), 1u);
  c.portoes.abrir("A");
  ASSERT_TRUE(esperar_que([&] { return a->acabou() && d->acabou(); }));
  EXPECT_EQ(estado(d), 200u);
  EXPECT_EQ(c.titulos(), (std::vector<std::string>{"A", "C"}));
  // Free once both the reply and the job are done with it.
  EXPECT_TRUE(esperar_que([] { return !bloqueio_impressao().ocupado(); }));
}

// Cancelling ends the coroutine but not the blocking job, which is still held at A's gate. If the
// lock went with the request, B's job could start while A's was still printing.
TEST(BloqueioImpressao, ARequestAbandonedWhilePrintingKeepsTheLockUntilItsJobEnds) {
  Cenario c;
  c.portoes.fechar("A");
  auto a = c.pedir("A");
  ASSERT_TRUE(c.iniciado("A"));
  c.runtime.cancelar(a);
  ASSERT_TRUE(esperar_que([&] { return a->acabou(); }));
  // The request stops waiting for its job (its cancelled task answers, to nobody).
  EXPECT_TRUE(abortado(a) || estado(a) == 500u);
  // The job goes on and holds the lock: a new request waits.
  EXPECT_TRUE(bloqueio_impressao().ocupado());
  auto b = c.pedir("B");
  ASSERT_TRUE(esperar_que([] { return bloqueio_impressao().em_espera() == 1; }));
  // Gives B time to start wrongly; without the pause the next check could pass merely because it
  // came too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(c.portoes.iniciados(), std::vector<std::string>{"A"});
  // Starts as false, so the test also fails if the hook never sees B start.
  bool a_acabado_quando_b_comecou = false;
  c.ambiente.sistema->ao_iniciar([&](const std::string& t) {
    auto feitos = c.ambiente.sistema->trabalhos();
    // The hook runs before the starting job is recorded, so A must be the only job in the list,
    // and ended.
    a_acabado_quando_b_comecou = feitos.size() == 1 && feitos[0].terminado;
    c.portoes.passar(t);
  });
  c.portoes.abrir("A");
  ASSERT_TRUE(esperar_que([&] { return b->acabou(); }));
  EXPECT_EQ(estado(b), 200u);
  EXPECT_TRUE(a_acabado_quando_b_comecou);
  EXPECT_EQ(c.titulos(), (std::vector<std::string>{"A", "B"}));
  // Free once both the reply and the job are done with it.
  EXPECT_TRUE(esperar_que([] { return !bloqueio_impressao().ocupado(); }));
}

// A holds the lock throughout, so these requests arrive while printing is busy.
TEST(BloqueioImpressao, ABodyThatIsNoPdfIsAnsweredAtOnceWithoutTheLock) {
  Cenario c;
  c.portoes.fechar("A");
  auto a = c.pedir("A");
  ASSERT_TRUE(c.iniciado("A"));
  // Near misses of the PDF signature: cut off before the dash, in lower case, empty, and without
  // the percent sign.
  for (std::string corpo : {"%PDF", "%pdf-1.4 ...", "", "PDF-1.4"}) {
    auto r = c.runtime.correr(imprimir(corpo, {}));
    EXPECT_EQ(r.estado, 400u) << corpo;
    EXPECT_EQ(r.tipo_conteudo, "application/json");
    EXPECT_EQ(r.corpo, "{\"message\":\"Envie o talão em PDF (corpo do pedido).\"}");
  }
  EXPECT_EQ(bloqueio_impressao().em_espera(), 0u);
  c.portoes.abrir("A");
  ASSERT_TRUE(esperar_que([&] { return a->acabou(); }));
}

// Three outcomes in turn: a printed job gives 200 and one log entry, an unknown printer gives 422,
// and an exception inside the job gives 500.
TEST(Imprimir, RepliesOfSuccessFailureAndAFailedTask) {
  Cenario c;
  log::Captura captura;
  auto ok = c.runtime.correr(imprimir(PDF, {}));
  EXPECT_EQ(ok.estado, 200u);
  EXPECT_EQ(ok.tipo_conteudo, "application/json");
  // Only the beginning is compared, because the render time that follows differs from run to run.
  EXPECT_TRUE(
      ok.corpo.starts_with("{\"impressora\":\"Caixa\",\"paginas\":1,\"larguraPx\":576,"
                           "\"dpi\":203,\"msRender\":"))
      << ok.corpo;
  auto registos = captura.com_mensagem("talão impresso");
  ASSERT_EQ(registos.size(), 1u);
  EXPECT_EQ(registos[0].nivel, log::Nivel::info);
  EXPECT_EQ(registos[0].alvo, "pratovia_core::servidor");
  // Stops the test here if the field is missing, as the next line dereferences the pointer.
  ASSERT_NE(log::campo(registos[0], "impressora"), nullptr);
  EXPECT_EQ(log::texto_valor(*log::campo(registos[0], "impressora")), "Caixa");
  EXPECT_NE(log::campo(registos[0], "ms"), nullptr);

  OpcoesImpressao outra;
  outra.impressora = "Cozinha";
  auto falha = c.runtime.correr(imprimir(PDF, outra));
  EXPECT_EQ(falha.estado, 422u);
  EXPECT_EQ(falha.corpo,
            "{\"message\":\"A impressora \\\"Cozinha\\\" não existe ou não está disponível neste "
            "computador.\"}");
  EXPECT_EQ(captura.com_mensagem("talão impresso").size(), 1u);  // failures are not logged

  // Throws on the job's side as it starts; the handler must turn this into a reply instead of
  // letting it escape to the caller.
  c.ambiente.sistema->ao_iniciar([](const std::string&) { throw std::runtime_error("boom"); });
  auto panico = c.runtime.correr(imprimir(PDF, {}));
  EXPECT_EQ(panico.estado, 500u);
  // The text between the two checked ends is left open. The quotes around boom arrive escaped,
  // since the message sits inside a JSON string.
  EXPECT_TRUE(panico.corpo.starts_with("{\"message\":\"task ")) << panico.corpo;
  EXPECT_TRUE(panico.corpo.ends_with(" panicked with message \\\"boom\\\"\"}")) << panico.corpo;
  // Free once both the reply and the job are done with it.
  EXPECT_TRUE(esperar_que([] { return !bloqueio_impressao().ocupado(); }));
}

}  // namespace
}  // namespace pratovia
