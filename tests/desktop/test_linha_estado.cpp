// The status line and the notifications that each sync event produces.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/linha_estado.hpp"
#include "tests/desktop/fixture.hpp"

namespace pratovia::desktop {
namespace {

using plataforma::NotificacaoMostrada;
using teste::Ambiente;
using teste::ItemGravador;

// Holds the application with a recording status item already stored in its native state, which is
// where an event looks for the line to change. `amb` comes before `app` because `app` is built
// from its services.
struct Montagem {
  Ambiente amb;
  Aplicacao app{amb.servicos()};
  std::shared_ptr<EstadoNativo> nativo = std::make_shared<EstadoNativo>();
  std::shared_ptr<ItemGravador> item = std::make_shared<ItemGravador>();

  Montagem() {
    app.gerir(nativo);
    guardar_item_estado(*nativo, item);
  }
};

// Sends each event through the real handler and compares the whole history of the status line and
// of the notifications, so an extra text or notice fails as surely as a missing one.
TEST(LinhaEstado, EachEventGivesItsStatusAndNotification) {
  struct Caso {
    EventoSincronizacao evento;
    std::optional<std::string> estado, titulo, corpo;
  };
  // `nullopt` means that nothing may change. Coming back online with 0 pending updates the line
  // without a notification, and `Enviadas{5, 2}`, whose second number is not zero, produces
  // neither. For `Recusadas{2, 1234}` the first number goes into the title and the second into the
  // body's total.
  const Caso casos[] = {
      {FicouOffline{0}, "Sem internet — a trabalhar no computador", "Sem internet",
       "O Pratovia continua a trabalhar neste computador. Nada se perde."},
      {FicouOffline{3}, "Sem internet — a trabalhar no computador", "Sem internet",
       "O Pratovia continua a trabalhar neste computador. Nada se perde — 3 por enviar."},
      {VoltouOnline{0}, "Com internet", std::nullopt, std::nullopt},
      {VoltouOnline{1}, "Com internet", "Internet de volta",
       "A enviar 1 alteração guardadas neste computador…"},
      {VoltouOnline{2}, "Com internet", "Internet de volta",
       "A enviar 2 alterações guardadas neste computador…"},
      {Enviadas{1, 0}, "Com internet — tudo enviado", "Tudo enviado",
       "1 alteração chegaram à cloud. As faturas feitas offline já estão validadas."},
      {Enviadas{1000, 0}, "Com internet — tudo enviado", "Tudo enviado",
       "1000 alterações chegaram à cloud. As faturas feitas offline já estão validadas."},
      {Enviadas{5, 2}, std::nullopt, std::nullopt, std::nullopt},
      {Recusadas{1, 4}, std::nullopt, "1 alteração recusada pela cloud",
       "Abra Histórico no Pratovia para decidir (4 no total)."},
      {Recusadas{2, 1234}, std::nullopt, "2 alterações recusadas pela cloud",
       "Abra Histórico no Pratovia para decidir (1234 no total)."},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.titulo.value_or(caso.estado.value_or("nada")));
    Montagem m;
    // A starting text tells a line that was left alone from one that was overwritten: events
    // without a status must leave "antes" as the sole entry.
    m.item->definir_texto("antes");
    ao_evento_sincronizacao(m.app, caso.evento);
    std::vector<std::string> textos{"antes"};
    if (caso.estado) textos.push_back(*caso.estado);
    EXPECT_EQ(m.item->textos(), textos);
    std::vector<NotificacaoMostrada> esperadas;
    // The body is read without a check, so a row that sets a title must set a body too.
    if (caso.titulo) esperadas.push_back({*caso.titulo, *caso.corpo});
    EXPECT_EQ(m.amb.notificador->mostradas(), esperadas);
  }
}

// The three events give three notifications but two texts, since a refusal leaves the status line
// as the previous event set it.
TEST(LinhaEstado, OneCycleOfSeveralEventsShowsThemInOrder) {
  Montagem m;
  auto ouvinte = criar_ouvinte_sincronizacao(m.app);
  ouvinte(VoltouOnline{3});
  ouvinte(Enviadas{3, 0});
  ouvinte(Recusadas{1, 1});
  EXPECT_EQ(m.item->textos(),
            (std::vector<std::string>{"Com internet", "Com internet — tudo enviado"}));
  auto n = m.amb.notificador->mostradas();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].titulo, "Internet de volta");
  EXPECT_EQ(n[1].titulo, "Tudo enviado");
  EXPECT_EQ(n[2].titulo, "1 alteração recusada pela cloud");
}

// The status line is optional at two levels, no native state at all and a native state without an
// item. Each of the two events must still give its notification.
TEST(LinhaEstado, WithoutAStatusItemOrTrayStateTheNotificationIsStillShown) {
  Ambiente amb;
  Aplicacao sem_nativo(amb.servicos());
  ao_evento_sincronizacao(sem_nativo, FicouOffline{0});
  auto nativo = std::make_shared<EstadoNativo>();
  sem_nativo.gerir(nativo);  // managed, but no item stored yet
  ao_evento_sincronizacao(sem_nativo, FicouOffline{1});
  EXPECT_EQ(amb.notificador->mostradas().size(), 2u);
}

TEST(LinhaEstado, ANotificationThatCannotBeShownIsDropped) {
  Montagem m;
  // Makes the notifier fail, to show that its error stays inside the handler and the status text
  // is still applied.
  m.amb.notificador->falhar(true);
  ao_evento_sincronizacao(m.app, Enviadas{2, 0});
  EXPECT_EQ(m.item->textos(), std::vector<std::string>{"Com internet — tudo enviado"});
}

TEST(LinhaEstado, FromTheWorkerThreadTheTextIsAppliedOnTheMainThread) {
  Montagem m;
  std::atomic<bool> feito{false};
  std::thread::id aplicado_em;
  // Records which thread sets the text. A default-constructed id means that it was never set.
  struct ItemFio final : ItemTexto {
    std::thread::id* onde;
    void definir_texto(const std::string&) override { *onde = std::this_thread::get_id(); }
  };
  auto item = std::make_shared<ItemFio>();
  item->onde = &aplicado_em;
  // Takes the place of the item that the fixture stored, so the event reaches this one.
  guardar_item_estado(*m.nativo, item);

  std::thread trabalhador([&] {
    ao_evento_sincronizacao(m.app, FicouOffline{0});
    feito = true;
  });
  // The worker can wait until its text has been applied on the main thread, so the loop has to be
  // run while it works. Joining first could leave both threads waiting for each other. The 500
  // rounds of 2 ms bound the wait to roughly a second plus the time spent in the tasks.
  for (int i = 0; i < 500 && !feito; ++i) {
    m.amb.laco->correr_pendentes();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  trabalhador.join();
  EXPECT_EQ(aplicado_em, std::this_thread::get_id());
  // The notification too is shown on the main thread, never on the worker's (GLib's calls
  // there end the process when descriptors run short): it waits in the loop until it runs.
  m.amb.laco->correr_pendentes();
  // One thread id is recorded per notification, so this checks both that there was exactly one and
  // that it came from the main thread.
  EXPECT_EQ(m.amb.notificador->fios(), std::vector<std::thread::id>{std::this_thread::get_id()});

  // Once the loop has ended the text and the notification are dropped and the worker does not
  // wait.
  aplicado_em = {};
  m.amb.laco->terminar();
  std::thread depois([&] { ao_evento_sincronizacao(m.app, FicouOffline{0}); });
  // Nothing runs the loop here, so this join returns only if the worker gives up waiting once the
  // loop has ended.
  depois.join();
  EXPECT_EQ(aplicado_em, std::thread::id{});
  // The one notification is the one from the first half of the test.
  EXPECT_EQ(m.amb.notificador->mostradas().size(), 1u);
}

}  // namespace
}  // namespace pratovia::desktop
