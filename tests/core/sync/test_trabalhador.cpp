/*
 * Checks how results of successive sync cycles become events, then runs the whole loop against a
 * scripted cloud. The loop tests queue operations and replies first, start the loop on a thread of
 * its own, and compare the events, log records, requests and stored states it leaves behind.
 * Several of them end the script with a held probe, which parks the loop at a known cycle. They
 * then stop the loop, release the probe and read the results, so no further cycle can alter the
 * counts. Events arrive on the loop's thread, so the listener's records are shared under a mutex.
 */
#include "core/sincronizacao/trabalhador.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/core/sync/fixture.hpp"
#include "tests/support/captura_log.hpp"

namespace pratovia {

// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// the event types and not in the testing one below.
void PrintTo(const EventoSincronizacao& e, std::ostream* os) {
  std::visit(
      [os](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FicouOffline>) *os << "FicouOffline(" << v.restantes << ")";
        if constexpr (std::is_same_v<T, VoltouOnline>) *os << "VoltouOnline(" << v.a_enviar << ")";
        if constexpr (std::is_same_v<T, Enviadas>)
          *os << "Enviadas(" << v.enviadas << "," << v.restantes << ")";
        if constexpr (std::is_same_v<T, Recusadas>)
          *os << "Recusadas(" << v.novas << "," << v.total << ")";
      },
      e);
}

namespace testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Eventos = std::vector<EventoSincronizacao>;

// An empty antes means no cycle has finished yet, so neither going online nor offline is reported,
// though sent operations still are. VoltouOnline carries what was waiting before the pass: 2 sent
// and 1 left give 3. Recusadas carries the increase and the new total, so 4 then 5 gives {1, 5},
// and a falling count gives nothing. Comparing whole vectors fixes the order too.
TEST(EventosDoCiclo, Tabela) {
  struct Caso {
    const char* nome;
    std::optional<bool> antes;
    bool online;
    std::uint64_t enviadas, restantes, recusadas_antes, recusadas_agora;
    Eventos eventos;
  };
  const std::vector<Caso> casos = {
      {"primeiro ciclo offline", std::nullopt, false, 0, 4, 0, 0, {}},
      {"primeiro ciclo online", std::nullopt, true, 3, 2, 0, 0, {Enviadas{3, 2}}},
      {"volta online", false, true, 0, 4, 0, 0, {VoltouOnline{4}}},
      {"volta online e envia", false, true, 5, 0, 0, 0, {VoltouOnline{5}, Enviadas{5, 0}}},
      {"fica offline", true, false, 0, 7, 0, 0, {FicouOffline{7}}},
      {"offline continua", false, false, 0, 7, 0, 0, {}},
      {"online continua sem nada", true, true, 0, 0, 2, 2, {}},
      {"recusas crescem", true, true, 0, 1, 1, 3, {Recusadas{2, 3}}},
      {"recusas descem", true, true, 0, 1, 5, 2, {}},
      {"tudo pela ordem",
       false,
       true,
       2,
       1,
       4,
       5,
       {VoltouOnline{3}, Enviadas{2, 1}, Recusadas{1, 5}}},
      {"recusas offline", true, false, 0, 1, 0, 1, {FicouOffline{1}, Recusadas{1, 1}}},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(eventos_do_ciclo(c.antes, c.online, c.enviadas, c.restantes, c.recusadas_antes,
                               c.recusadas_agora),
              c.eventos)
        << c.nome;
  }
}

// Collects what the listener receives, on whichever thread.
struct Ouvinte {
  std::mutex mutex;
  std::condition_variable mudou;
  Eventos eventos;
  std::vector<std::thread::id> threads;

  // The closure owns a reference to the listener, so an event delivered late still finds live
  // storage even if the test has dropped its own pointer.
  OuvinteSincronizacao funcao(std::shared_ptr<Ouvinte> self) {
    return [self](EventoSincronizacao e) {
      {
        // The inner block releases the mutex before notify_all, so a woken waiter can take it at
        // once.
        std::lock_guard lock(self->mutex);
        self->eventos.push_back(std::move(e));
        self->threads.push_back(std::this_thread::get_id());
      }
      self->mudou.notify_all();
    };
  }
  Eventos lidos() {
    std::lock_guard lock(mutex);
    return eventos;
  }
  // Waits on the total count, so events that came before the call are included; returns false if
  // the limit passes with fewer than n.
  bool esperar(std::size_t n, std::chrono::milliseconds limite) {
    std::unique_lock lock(mutex);
    return mudou.wait_for(lock, limite, [&] { return eventos.size() >= n; });
  }
};

// The loop on a run-time of its own thread, stopped by cancelling it.
class Laco {
 public:
  Laco(const EstadoPartilhado& estado, std::chrono::nanoseconds pausa) {
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work. The completion handler discards the exception that ends the coroutine; otherwise
    // cancelling could throw out of run() and terminate the process.
    asio::co_spawn(io_, ciclo_sincronizacao(estado, pausa),
                   asio::bind_cancellation_slot(sinal_.slot(), [](std::exception_ptr) {}));
    thread_ = std::thread([this] { io_.run(); });
  }
  // Covers a failed ASSERT, which leaves the test early: destroying a thread that is still
  // joinable would terminate the program.
  ~Laco() { parar(); }
  void parar() {
    // Makes a second call harmless, since the tests stop the loop themselves and the destructor
    // calls this again.
    if (!thread_.joinable()) return;
    // A cancellation signal is not thread-safe, so it is emitted from the thread that runs the
    // coroutine. The join then returns once the coroutine has ended and run() is out of work.
    asio::post(io_, [this] { sinal_.emit(asio::cancellation_type::terminal); });
    thread_.join();
  }

 private:
  asio::io_context io_;
  asio::cancellation_signal sinal_;
  std::thread thread_;
};

class Trabalhador : public SyncTest {
 public:
  std::shared_ptr<Ouvinte> ouvinte = std::make_shared<Ouvinte>();

  void SetUp() override {
    SyncTest::SetUp();
    // One reply per request: an offline probe is a connection closed without an answer.
    nuvem.set_keep_alive(false);
    instalar_ouvinte(estado(), ouvinte->funcao(ouvinte));
  }

  std::vector<log::Registo> com_alvo(const log::Captura& c, log::Nivel nivel) {
    std::vector<log::Registo> v;
    for (auto& r : c.registos())
      if (r.alvo == "pratovia_core::sincronizacao" && r.nivel == nivel) v.push_back(r);
    return v;
  }
};

TEST_F(Trabalhador, CiclosPassamOsEventosAoOuvinteEORegistoInfo) {
  const Operacao op1 = enfileirar("/a");
  const Operacao op2 = enfileirar("/b");
  const Operacao op3 = enfileirar("/c");
  nuvem.push({cloud_reply::created("c1"), cloud_reply::message(422, "não"),
              cloud_reply::message(500, "depois")});
  nuvem.push_probe(cloud_reply::close());      // 1: offline
  nuvem.push_probe(cloud_reply::status(200));  // 2: online, 1 sent, 1 refused, 1 failed
  nuvem.push_probe(cloud_reply::close());      // 3: offline
  nuvem.push_probe(cloud_reply::status(200));  // 4: online, the failed one in its back-off
  nuvem.set_probe_reply(cloud_reply::hold());  // 5: held until the loop is stopped
  log::Captura captura;
  {
    Laco laco(estado(), 20ms);
    ASSERT_TRUE(nuvem.wait_for_held(1, 20s));
    // Stopped while the fifth probe is still held; releasing it first would let that cycle finish
    // and perhaps add events.
    laco.parar();
  }
  nuvem.release_held();

  // Cycle 1 is offline with no earlier state, so it gives nothing. Cycle 2 starts with three
  // operations: one is sent, one refused and one left for later, hence VoltouOnline{1 + 1}. Cycle
  // 3 reports the one left, and cycle 4 comes back online without sending it.
  EXPECT_EQ(ouvinte->lidos(), (Eventos{VoltouOnline{2}, Enviadas{1, 1}, Recusadas{1, 1},
                                       FicouOffline{1}, VoltouOnline{1}}));
  EXPECT_EQ(nuvem.probes(), 5u);
  EXPECT_EQ(nuvem.writes().size(), 3u);
  EXPECT_EQ(ler(op1.id).estado, "sincronizado");
  EXPECT_EQ(ler(op2.id).estado, "recusada");
  EXPECT_EQ(ler(op3.id).estado, "erro");

  // Four cycles finished but one record is expected: cycle 2's, whose two failures are the 422 and
  // the 500.
  const auto infos = com_alvo(captura, log::Nivel::info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].mensagem, "ciclo de sincronização concluído");
  EXPECT_EQ(infos[0].campos, (std::vector<log::Campo>{{"enviadas", std::uint64_t{1}},
                                                      {"falhadas", std::uint64_t{2}},
                                                      {"restantes", std::uint64_t{1}}}));
}

TEST_F(Trabalhador, PrimeiroCicloLogoEPausaDepoisDoFimDeCadaCiclo) {
  // Each pass takes at least 400 ms (the probe's answer is late); the pause is 1.5 s.
  ScriptedReply lenta = cloud_reply::status(200);
  lenta.delay = 400ms;
  for (int i = 0; i < 3; ++i) nuvem.push_probe(lenta);
  nuvem.set_probe_reply(cloud_reply::hold());
  const auto inicio = std::chrono::steady_clock::now();
  {
    Laco laco(estado(), 1500ms);
    ASSERT_TRUE(nuvem.wait_for_held(1, 20s));
    laco.parar();
  }
  nuvem.release_held();
  const auto sondas = nuvem.probe_requests();
  ASSERT_EQ(sondas.size(), 4u);
  // Had the loop paused first, the first probe would come 1.5 s in or later.
  EXPECT_LT(sondas[0].received - inicio, 1500ms);
  // The gap should be 400 ms of reply delay plus the 1500 ms pause, 1900 ms, less 10 ms of
  // tolerance. A pause counted from the start of a cycle would give about 1500 ms and fail.
  for (std::size_t i = 1; i < sondas.size(); ++i)
    EXPECT_GE(sondas[i].received - sondas[i - 1].received, 1890ms) << i;
}

TEST_F(Trabalhador, CicloOcupadoNaoMudaNada) {
  enfileirar("/a");
  // Poses as a pass already in progress, so every cycle in the 200 ms below finds the guard taken
  // and must not probe, log or emit.
  estado().sincronizando->store(true);
  log::Captura captura;
  {
    Laco laco(estado(), 10ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(nuvem.probes(), 0u);
    EXPECT_TRUE(captura.registos().empty());
    // Had a busy answer (online true) been taken as the previous state, this offline cycle
    // would give FicouOffline.
    nuvem.push_probe(cloud_reply::close());
    // Both replies are in place before the guard is cleared, as the loop may start a real cycle
    // immediately afterwards.
    nuvem.set_probe_reply(cloud_reply::hold());
    estado().sincronizando->store(false);
    ASSERT_TRUE(nuvem.wait_for_held(1, 20s));
    laco.parar();
  }
  nuvem.release_held();
  EXPECT_TRUE(ouvinte->lidos().empty());
  EXPECT_TRUE(captura.registos().empty());
}

TEST_F(Trabalhador, ErroDaPassagemEUmAvisoSemEventos) {
  enfileirar("/a");
  // The planted text cannot be read as an operation. The pass fails after its probe and before any
  // write, so even the valid "/a" is not sent.
  plantar(50, "isto não é uma operação");
  nuvem.push_probe(cloud_reply::status(200));
  nuvem.set_probe_reply(cloud_reply::hold());
  log::Captura captura;
  {
    Laco laco(estado(), 10ms);
    ASSERT_TRUE(nuvem.wait_for_held(1, 20s));
    laco.parar();
  }
  nuvem.release_held();
  EXPECT_TRUE(ouvinte->lidos().empty());
  EXPECT_TRUE(nuvem.writes().empty());
  const auto avisos = com_alvo(captura, log::Nivel::aviso);
  ASSERT_EQ(avisos.size(), 1u);
  const std::string prefixo = "erro no ciclo de sincronização: ";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // next check requires some error text after it.
  EXPECT_EQ(avisos[0].mensagem.rfind(prefixo, 0), 0u);
  EXPECT_GT(avisos[0].mensagem.size(), prefixo.size());
  EXPECT_TRUE(com_alvo(captura, log::Nivel::info).empty());
}

TEST_F(Trabalhador, IniciarCorreOPrimeiroCicloNumaThreadPropria) {
  // An hour's pause: the worker does one cycle and then sleeps for the rest of the test.
  criar(OpcoesTeste{.intervalo = std::chrono::hours(1)});
  // Installed again after criar, so that the state the worker runs on has the listener.
  instalar_ouvinte(estado(), ouvinte->funcao(ouvinte));
  enfileirar("/a");
  iniciar_sincronizacao(estado());
  ASSERT_TRUE(ouvinte->esperar(1, 20s));
  EXPECT_EQ(ouvinte->lidos(), (Eventos{Enviadas{1, 0}}));
  // The worker's thread is still alive, so the direct read of threads needs the lock.
  std::lock_guard lock(ouvinte->mutex);
  EXPECT_NE(ouvinte->threads[0], std::this_thread::get_id());
}

// At exit the request in flight is answered and recorded before the process may end, and
// nothing after it is sent; a request that never ends only holds the exit for the limit.
TEST_F(Trabalhador, EncerrarDeixaAcabarOPedidoEmCursoENaoEnviaMais) {
  auto primeira = enfileirar("/a");
  auto segunda = enfileirar("/b");
  // Holds the write of "/a", not a probe, so the exit begins with an operation truly in flight.
  nuvem.push(cloud_reply::hold());
  Laco laco(estado(), std::chrono::hours(1));
  ASSERT_TRUE(nuvem.wait_for_held(1, 20s));

  auto fim =
      std::async(std::launch::async, [this] { return encerrar_sincronizacao(estado(), 20s); });
  // Still waiting after 300 ms shows that the exit is blocked on the held request; its own limit
  // is far longer.
  EXPECT_EQ(fim.wait_for(300ms), std::future_status::timeout);
  nuvem.release_held();
  ASSERT_EQ(fim.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(fim.get());

  EXPECT_EQ(nuvem.writes().size(), 1u);
  EXPECT_EQ(ler(primeira.id).estado, "sincronizado");
  EXPECT_EQ(ler(segunda.id).estado, "pendente");
  // A trigger after the start of the exit sends nothing either.
  auto r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, 0u);
  EXPECT_EQ(nuvem.writes().size(), 1u);
}

TEST_F(Trabalhador, EncerrarNaoEsperaMaisDoQueOLimite) {
  enfileirar("/a");
  nuvem.push(cloud_reply::hold());
  Laco laco(estado(), std::chrono::hours(1));
  ASSERT_TRUE(nuvem.wait_for_held(1, 20s));
  EXPECT_FALSE(encerrar_sincronizacao(estado(), 200ms));
  // Released before laco leaves scope and joins its thread, so the join is not left to depend on a
  // held reply.
  nuvem.release_held();
}

}  // namespace
}  // namespace testing
}  // namespace pratovia
