#pragma once

// An application handle over fakes: a main loop whose posted tasks run when the test says, a
// window factory that records, a notifier that records, data folders under a temporary folder
// and start-ups of the server and the sync worker that only note their calls.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/estado/estado.hpp"
#include "desktop/aplicacao.hpp"
#include "desktop/nativo.hpp"
#include "tests/support/plataforma_falsa/arranque_gravador.hpp"
#include "tests/support/plataforma_falsa/bandeja_gravadora.hpp"
#include "tests/support/plataforma_falsa/janela_falsa.hpp"
#include "tests/support/plataforma_falsa/laco_falso.hpp"
#include "tests/support/plataforma_falsa/notificador_gravador.hpp"

namespace pratovia::desktop::teste {

// A status line item that keeps its texts.
class ItemGravador final : public ItemTexto {
 public:
  void definir_texto(const std::string& texto) override {
    std::lock_guard lock(guarda_);
    textos_.push_back(texto);
  }
  std::vector<std::string> textos() const {
    std::lock_guard lock(guarda_);
    return textos_;
  }

 private:
  mutable std::mutex guarda_;
  std::vector<std::string> textos_;
};

// Calls of the set-up's services, in order.
struct Diario {
  std::mutex guarda;
  std::vector<std::string> entradas;
  void anotar(std::string e) {
    std::lock_guard lock(guarda);
    entradas.push_back(std::move(e));
  }
  std::vector<std::string> ler() {
    std::lock_guard lock(guarda);
    return entradas;
  }
};

class PastaTemporaria {
 public:
  PastaTemporaria() {
    std::string modelo = (std::filesystem::temp_directory_path() / "pratovia-desk-XXXXXX").string();
    caminho_ = mkdtemp(modelo.data());
  }
  ~PastaTemporaria() {
    std::error_code ec;
    std::filesystem::remove_all(caminho_, ec);
  }
  const std::filesystem::path& caminho() const { return caminho_; }

 private:
  std::filesystem::path caminho_;
};

struct Ambiente {
  PastaTemporaria pasta;
  std::shared_ptr<plataforma::LacoFalso> laco = std::make_shared<plataforma::LacoFalso>();
  std::shared_ptr<plataforma::FabricaJanelasFalsa> janelas =
      std::make_shared<plataforma::FabricaJanelasFalsa>();
  std::shared_ptr<plataforma::NotificadorGravador> notificador =
      std::make_shared<plataforma::NotificadorGravador>();
  std::shared_ptr<plataforma::FabricaBandejaGravadora> bandejas =
      std::make_shared<plataforma::FabricaBandejaGravadora>();
  std::shared_ptr<plataforma::ArranqueGravador> arranque =
      std::make_shared<plataforma::ArranqueGravador>();
  std::shared_ptr<Diario> diario = std::make_shared<Diario>();

  // The tray's and the notices' handlers hold the application handle, which holds them.
  ~Ambiente() {
    bandejas->largar();
    notificador->limpar();
  }

  std::filesystem::path pasta_dados() const {
    return pasta.caminho() / "dados" / "ao.pratovia.desktop";
  }
  std::filesystem::path pasta_local() const {
    return pasta.caminho() / "local" / "ao.pratovia.desktop";
  }

  Servicos servicos(std::vector<std::string> argumentos = {"pratovia-desktop"}) const {
    Servicos s;
    s.laco = laco;
    s.janelas = janelas;
    s.notificador = notificador;
    s.bandejas = bandejas;
    s.arranque = arranque;
    s.pasta_dados = [p = pasta_dados()]() -> std::expected<std::filesystem::path, std::string> {
      return p;
    };
    s.pasta_local = [p = pasta_local()]() -> std::expected<std::filesystem::path, std::string> {
      return p;
    };
    s.argumentos = std::move(argumentos);
    s.iniciar_servidor = [d = diario](const Aplicacao&,
                                      EstadoPartilhado) -> Resultado<std::uint16_t> {
      d->anotar("servidor");
      return std::uint16_t{4317};
    };
    s.iniciar_sincronizacao = [d = diario](EstadoPartilhado) { d->anotar("sincronizacao"); };
    return s;
  }
};

// Breaks the cycle state -> callback -> application -> Ponte -> state, so the test ends clean.
inline void largar_callbacks(const EstadoPartilhado& estado) {
  instalar_retorno_login(estado, {});
  instalar_ouvinte(estado, {});
}

}  // namespace pratovia::desktop::teste
