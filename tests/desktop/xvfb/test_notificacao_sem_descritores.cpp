// The sync worker going offline while the process is out of descriptors: its "Sem internet"
// notification is shown from the main thread, with the reserve GLib needs, and the program
// goes on. Shown from the worker's thread, GLib cannot make the wake-up descriptor of its
// synchronous D-Bus call and ends the process ("Creating pipes for GWakeup").

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/estado/estado.hpp"
#include "desktop/aplicacao.hpp"
#include "desktop/linha_estado.hpp"
#include "desktop/servicos_core.hpp"
#include "platform/descritores.hpp"
#include "platform/laco_gtk.hpp"
#include "platform/notificacoes.hpp"
#include "tests/core/server/sem_descritores_sanitizador.hpp"
#include "tests/desktop/fixture.hpp"
#include "tests/desktop/xvfb/sessao_dbus.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/vigia.hpp"

namespace pratovia::desktop::teste {
namespace {

using namespace std::chrono_literals;

// The real notifier, noting on which thread each notification was asked for.
class NotificadorVigiado final : public plataforma::Notificador {
 public:
  NotificadorVigiado(std::shared_ptr<plataforma::Notificador> real, std::thread::id principal)
      : real_(std::move(real)), principal_(principal) {}

  std::expected<void, std::string> mostrar(const std::string& titulo,
                                           const std::string& corpo) override {
    {
      std::lock_guard lock(guarda_);
      titulos_.push_back(titulo);
      if (std::this_thread::get_id() != principal_) ++fora_do_principal_;
    }
    return real_->mostrar(titulo, corpo);
  }
  bool viu(const std::string& titulo) const {
    std::lock_guard lock(guarda_);
    for (const auto& t : titulos_)
      if (t == titulo) return true;
    return false;
  }
  int fora_do_principal() const {
    std::lock_guard lock(guarda_);
    return fora_do_principal_;
  }

 private:
  std::shared_ptr<plataforma::Notificador> real_;
  std::thread::id principal_;
  mutable std::mutex guarda_;
  std::vector<std::string> titulos_;
  int fora_do_principal_ = 0;
};

bool esperar(std::chrono::milliseconds prazo, const std::function<bool()>& condicao) {
  const auto fim = std::chrono::steady_clock::now() + prazo;
  while (!condicao()) {
    if (std::chrono::steady_clock::now() > fim) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Exit codes of the scenario.
enum Saida {
  BEM = 0,
  SEM_BARRAMENTO = 10,
  SEM_ESTADO = 11,
  SEM_PRIMEIRO_CICLO = 12,
  NAO_ENCHEU = 13,
  SEM_NOTIFICACAO = 14,
  FORA_DO_PRINCIPAL = 15,
  NAO_CHEGOU_AO_SERVIDOR = 16,
};

// The program's pieces as the set-up joins them: the GTK main loop on this thread, the real
// notifier on a private session bus (held open, as the tray holds it), the real sync worker
// against a cloud that answers, and its listener. Once a first cycle has been online, every
// descriptor is taken; the next cycle finds the cloud unreachable and reports it.
int cenario() {
  PastaTemporaria pasta;
  SessaoDbus bus(pasta.caminho());
  if (!bus.pronta()) return SEM_BARRAMENTO;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.endereco().c_str(), 1);
  plataforma::preparar_descritores_para_glib();
  GDBusConnection* barramento = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!barramento) return SEM_BARRAMENTO;

  testing::FakeCloud nuvem;
  Configuracao c;
  c.cloud_url = nuvem.url();
  c.pasta_dados = pasta.caminho() / "dados";
  c.intervalo_sincronizacao = 2s;
  OpcoesEstado opcoes;
  // Every probe finds the last one's answer too old to reuse.
  opcoes.relogio_monotonico = [] {
    static std::atomic<int> chamadas{0};
    return std::chrono::steady_clock::now() + chamadas.fetch_add(1) * 1min;
  };
  auto estado = criar_estado(std::move(c), opcoes);
  if (!estado) return SEM_ESTADO;

  auto laco = std::make_shared<plataforma::LacoGtk>();
  auto notificador = std::make_shared<NotificadorVigiado>(
      plataforma::criar_notificador_dbus("Pratovia"), std::this_thread::get_id());
  Ambiente ambiente;
  Servicos servicos = ambiente.servicos();
  servicos.laco = laco;
  servicos.notificador = notificador;
  Aplicacao app(std::move(servicos));
  instalar_ouvinte(*estado, criar_ouvinte_sincronizacao(app));

  std::vector<int> cheios;
  auto soltar = [&cheios] {
    for (int fd : cheios) ::close(fd);
    cheios.clear();
  };
  int saida = BEM;
  std::thread guia([&] {
    testing::Vigia vigia("the offline notification without descriptors", 120s, soltar);
    if (!esperar(60s, [&] { return nuvem.probes() >= 1; })) {
      saida = SEM_PRIMEIRO_CICLO;
    } else {
      // Past the first cycle's end (online, no event), then not one descriptor left.
      std::this_thread::sleep_for(300ms);
      int fd;
      while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) cheios.push_back(fd);
      if (errno != EMFILE) saida = NAO_ENCHEU;
      if (!esperar(60s, [&] { return notificador->viu("Sem internet"); })) saida = SEM_NOTIFICACAO;
      // A moment for the notification to go through while descriptors are still short.
      std::this_thread::sleep_for(500ms);
      soltar();
    }
    laco->publicar([laco] { laco->sair(0); });
  });
  iniciar_trabalhador_sincronizacao(*estado);
  laco->correr({});
  guia.join();
  if (saida != BEM) return saida;
  if (notificador->fora_do_principal() != 0) return FORA_DO_PRINCIPAL;
  if (!bus.esperar_notificacao("Sem internet", 20s)) return NAO_CHEGOU_AO_SERVIDOR;
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(BEM);  // the worker thread is not joined, as in the program
}

TEST(NotificacaoSemDescritores, OfflineSyncWhileDescriptorsAreShortNotifiesFromTheMainThread) {
  PRATOVIA_SEM_DESCRITORES_NO_SANITIZADOR();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(cenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pratovia::desktop::teste
