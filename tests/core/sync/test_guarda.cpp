/*
 * Checks that only one synchronisation pass runs at a time and that the `sincronizando` flag comes
 * down however the pass ends. The tests hold the fake cloud's reply to keep a pass in flight, then
 * start rivals, cancel the pass or make the store fail. Afterwards they look at the stored
 * operation and at what the cloud received, since an operation without a recorded reply must stay
 * pending and go out again with the same idempotency key. A test must wait for the held request
 * before it acts, or the pass may not have reached the cloud yet. The last test fixes the two JSON
 * forms of a pass result.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <latch>
#include <thread>
#include <vector>

#include "core/sincronizacao/sincronizacao.hpp"
#include "tests/core/sync/fixture.hpp"

namespace pratovia::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The busy answer carries zeros, even for `restantes` while an operation is queued, so its counts
// say nothing about the real queue. `concluido_em` is the store clock's time when the answer was
// given.
void esperar_ocupada(const ResultadoSincronizacao& r, std::string_view concluido_em) {
  EXPECT_TRUE(r.online);
  EXPECT_EQ(r.enviadas, 0u);
  EXPECT_EQ(r.falhadas, 0u);
  EXPECT_EQ(r.restantes, 0u);
  EXPECT_EQ(r.mensagem, "Sincronização já em curso.");
  EXPECT_EQ(r.concluido_em, concluido_em);
}

TEST_F(SyncTest, OcupadaRespondeLogoSemTocarNaBandeiraNemNaNuvem) {
  enfileirar("/a");
  // With the cloud offline a probe would fail, yet the busy answer still says online. This shows
  // that the flag is looked at before the network.
  nuvem.go_offline();
  estado().sincronizando->store(true);
  esperar_ocupada(passar_ou_falhar(), TEXTO_INSTANTE_BASE);
  // The flag was raised by hand, as if another pass owned it. A busy caller that lowered it on
  // leaving would let a second pass in beside the first.
  EXPECT_TRUE(estado().sincronizando->load());
  nuvem.go_online();
  EXPECT_TRUE(nuvem.requests().empty());
}

TEST_F(SyncTest, GatilhosSimultaneosCorremUmaSoPassagem) {
  enfileirar("/a");
  nuvem.push(cloud_reply::hold(cloud_reply::status(200)));

  // The pass that wins runs on its own thread and waits at the cloud.
  std::optional<Resultado<ResultadoSincronizacao>> primeiro;
  // `passar` runs its own io_context on the calling thread, so the pass needs a thread of its own
  // while its reply is held. `primeiro` is written there and read only after the join.
  std::thread corredor([&] { primeiro = passar(); });
  ASSERT_TRUE(nuvem.wait_for_held(1, 10s));
  EXPECT_TRUE(estado().sincronizando->load());

  // Meanwhile every other trigger, from several threads at once, gets the busy answer.
  relogio.avancar(5s);
  constexpr int N = 6;
  std::latch partida(N);
  std::vector<std::optional<Resultado<ResultadoSincronizacao>>> outros(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      // The latch opens when all N threads have arrived, so the triggers start together. Its count
      // must equal the number of threads, or they would wait forever.
      partida.arrive_and_wait();
      // Each thread writes only its own slot, and the vector has its full size beforehand, so no
      // lock is needed.
      outros[i] = passar();
    });
  }
  for (auto& t : threads) t.join();
  for (auto& r : outros) {
    ASSERT_TRUE(r && r->has_value());
    esperar_ocupada(**r, "2026-03-01T12:00:05+00:00");
  }

  nuvem.release_held();
  corredor.join();
  ASSERT_TRUE(primeiro && primeiro->has_value());
  EXPECT_EQ((*primeiro)->enviadas, 1u);
  // The fixture's monotonic clock lets no probe answer be reused, so a second pass would have
  // shown up as a second probe.
  EXPECT_EQ(nuvem.probes(), 1u);
  EXPECT_EQ(nuvem.writes().size(), 1u);
  EXPECT_FALSE(estado().sincronizando->load());
}

TEST_F(SyncTest, ClienteQueSaiComOOperadorOuLibertaAGuarda) {
  using namespace asio::experimental::awaitable_operators;
  const Operacao op = enfileirar("/a", {{"x", 1}});
  nuvem.push(cloud_reply::hold(cloud_reply::status(200)));

  // As the local API does: the pass races the client going away, here a timer.
  asio::io_context io;
  std::optional<std::size_t> venceu;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The timer must outlast the request's way to the cloud and end well before the request
        // limit of 8 s, so that the timer is what ends the race.
        asio::steady_timer cliente_saiu(co_await asio::this_coro::executor, 1500ms);
        // `||` cancels the loser and waits for it to finish before giving its result, so the pass
        // has already unwound when the flag is checked. Index 0 would be the pass, 1 is the timer.
        auto fim = co_await (sincronizar(estado()) || cliente_saiu.async_wait(asio::use_awaitable));
        venceu = fim.index();
      },
      asio::detached);
  std::thread t([&] { io.run(); });
  EXPECT_TRUE(nuvem.wait_for_held(1, 1s));
  t.join();
  EXPECT_EQ(venceu, 1u);
  EXPECT_FALSE(estado().sincronizando->load());
  nuvem.release_held();
  EXPECT_EQ(ler(op.id).estado, "pendente");
  EXPECT_EQ(passar_ou_falhar().enviadas, 1u);
}

TEST_F(SyncTest, CancelamentoDoChamadorParaAPassagemELibertaAGuarda) {
  using namespace asio::experimental::awaitable_operators;
  const Operacao op = enfileirar("/a", {{"x", 1}});
  enfileirar("/b");
  nuvem.push(cloud_reply::hold(cloud_reply::status(200)));

  asio::io_context io;
  asio::cancellation_signal sinal;
  std::exception_ptr erro;
  bool acabou = false;
  asio::co_spawn(io, sincronizar(estado()),
                 asio::bind_cancellation_slot(
                     sinal.slot(), [&](std::exception_ptr e, Resultado<ResultadoSincronizacao>) {
                       erro = e;
                       acabou = true;
                     }));
  std::thread t([&] { io.run(); });
  ASSERT_TRUE(nuvem.wait_for_held(1, 10s));
  EXPECT_TRUE(estado().sincronizando->load());
  // A cancellation signal may not be emitted while another thread is using its slot, so the emit
  // is posted to the thread that runs the pass.
  asio::post(io, [&] { sinal.emit(asio::cancellation_type::terminal); });
  t.join();  // the run-time runs out of work once the pass has stopped
  EXPECT_TRUE(acabou);
  EXPECT_TRUE(erro);
  EXPECT_FALSE(estado().sincronizando->load());
  nuvem.release_held();

  // The request in flight recorded nothing, and the second operation was never sent.
  const Operacao depois = ler(op.id);
  EXPECT_EQ(depois.estado, "pendente");
  // A cancelled request does not count as an attempt, so no back-off delays the operation and the
  // next pass can send it at once.
  EXPECT_EQ(depois.tentativas, 0u);
  EXPECT_EQ(nuvem.writes().size(), 1u);

  // The next trigger runs a pass, sending the same operation with the same key.
  const auto r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, 2u);
  const auto pedidos = nuvem.writes();
  // The cancelled write of /a, then /a again and /b: 1 + 2 = 3. Entries 0 and 1 are therefore the
  // same operation.
  ASSERT_EQ(pedidos.size(), 3u);
  EXPECT_EQ(pedidos[1].header("Idempotency-Key"), pedidos[0].header("Idempotency-Key"));
  EXPECT_EQ(pedidos[1].body, pedidos[0].body);
}

TEST_F(SyncTest, ErroDoArmazenamentoVoltaTalQualELibertaAGuarda) {
  enfileirar("/a");
  plantar(99, "isto não é uma operação");
  auto r = passar();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().mensagem.empty());
  EXPECT_FALSE(estado().sincronizando->load());
  // One unreadable record fails the whole pass before anything is sent, even though /a itself is
  // readable.
  EXPECT_TRUE(nuvem.writes().empty());

  // Also while offline (the count fails the same way).
  nuvem.go_offline();
  EXPECT_FALSE(passar().has_value());
  nuvem.go_online();

  plantar(99, std::nullopt);
  const auto depois = passar_ou_falhar();
  EXPECT_EQ(depois.mensagem, "Tudo sincronizado.");
  EXPECT_EQ(depois.enviadas, 1u);
}

TEST_F(SyncTest, ErroDoArmazenamentoDepoisDaRespostaReenviaComAMesmaChave) {
  // The same store over an in-memory file, so that a commit can be made to fail.
  const Operacao op = enfileirar("/a", {{"x", 1}});
  // Copied, because the path belongs to the store that the next line lets go.
  const std::filesystem::path ficheiro = a().caminho;
  estado_->armazenamento.reset();
  store_reabrir_em_memoria(ficheiro);

  // The reply arrives; the commit recording it does not.
  nuvem.set_responder([this](const RecordedRequest&) -> std::optional<ScriptedReply> {
    // The request is already in the list when the responder runs, so the size is 1 only for the
    // first send. The failure is armed after the enqueueing, so it hits the write that records the
    // reply.
    if (nuvem.writes().size() == 1) memoria->fail_next_write();
    return std::nullopt;
  });
  auto r = passar();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(estado().sincronizando->load());
  EXPECT_EQ(ler(op.id).estado, "pendente");

  // The engine wants reopening after a failed write; the operation is still to be sent.
  nuvem.set_responder(nullptr);
  estado_->armazenamento.reset();
  auto db = zorv::Database::open(memoria->backend(), false);
  ASSERT_TRUE(db.has_value());
  estado_->armazenamento = std::make_shared<const Armazenamento>(
      Armazenamento{ficheiro, std::move(*db), relogio.relogio()});
  EXPECT_EQ(ler(op.id).estado, "pendente");
  r = passar();
  ASSERT_TRUE(r.has_value()) << r.error().mensagem;
  EXPECT_EQ(r->enviadas, 1u);
  const auto pedidos = nuvem.writes();
  // The cloud gets the operation twice because the first reply could not be recorded; the equal
  // key lets it recognise the repeat.
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[1].header("Idempotency-Key"), pedidos[0].header("Idempotency-Key"));
  EXPECT_EQ(ler(op.id).estado, "sincronizado");
}

TEST(ResultadoSincronizacao, FormasJson) {
  const ResultadoSincronizacao r{
      true, 3, 1, 2, "3 operações enviadas, 1 falharam.", "2026-03-01T12:00:00.5+00:00"};
  EXPECT_EQ(resultado_para_json(r), R"({"online":true,"enviadas":3,"falhadas":1,"restantes":2,)"
                                    R"("mensagem":"3 operações enviadas, 1 falharam.",)"
                                    R"("concluido_em":"2026-03-01T12:00:00.5+00:00"})");
  // This form goes through an nlohmann object, which sorts its keys, while the text form above
  // keeps a fixed order of its own. The two strings therefore differ though they hold the same
  // data.
  EXPECT_EQ(resultado_para_valor(r).dump(),
            R"({"concluido_em":"2026-03-01T12:00:00.5+00:00","enviadas":3,"falhadas":1,)"
            R"("mensagem":"3 operações enviadas, 1 falharam.","online":true,"restantes":2})");
}

}  // namespace
}  // namespace pratovia::testing
