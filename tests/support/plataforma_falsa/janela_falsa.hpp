#pragma once

// A recording stand-in for the web-view windows: JanelaFalsa / FabricaJanelasFalsa record what
// is asked of them, for tests of the window rules.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/janela_gtk.hpp"

namespace pratovia::plataforma {

class JanelaFalsa final : public Janela {
 public:
  explicit JanelaFalsa(DescricaoJanela descricao, TratadorEventoJanela tratador = {});

  const std::string& rotulo() const override { return descricao_.rotulo; }
  ResultadoJanela mostrar() override;
  ResultadoJanela esconder() override;
  ResultadoJanela desminimizar() override;
  ResultadoJanela minimizar() override;
  ResultadoJanela focar() override;
  ResultadoJanela navegar(const std::string& url) override;
  bool visivel() const override;
  std::string url_atual() const override;
  void capturar_png(std::filesystem::path destino,
                    std::function<void(ResultadoJanela)> feito) override;
  void destruir() override;
  void definir_tratador_transferencias(TratadorTransferencia tratador) override;

  // A close request as the user makes it: true when the window closed.
  bool pedir_fecho();
  // The end of the page process as the web view reports it (the page it showed is the
  // window's current address).
  void terminar_processo_pagina(MotivoFimPagina motivo, bool navegacao_solta = false);
  // The web view finished loading the window's current address.
  void carregar_pagina();
  // A download event as the web view raises it: the handler's answer, or nothing when the
  // window has no download handler.
  std::optional<bool> transferir(EventoTransferencia& evento);

  // The operations asked so far: "mostrar", "esconder", "desminimizar", "minimizar", "focar",
  // "navegar <url>".
  std::vector<std::string> operacoes() const;
  void limpar_operacoes();
  const DescricaoJanela& descricao() const { return descricao_; }
  bool destruida() const;
  // Makes every operation fail from now on (the error is what the caller must discard).
  void falhar_operacoes(bool falhar);

 private:
  ResultadoJanela registar(std::string operacao);

  mutable std::mutex guarda_;
  DescricaoJanela descricao_;
  TratadorEventoJanela tratador_;
  TratadorTransferencia tratador_transferencias_;
  std::vector<std::string> operacoes_;
  bool visivel_;
  bool destruida_ = false;
  bool falhar_ = false;
  std::string url_;
};

class FabricaJanelasFalsa final : public FabricaJanelas {
 public:
  std::expected<std::shared_ptr<Janela>, std::string> criar(const DescricaoJanela& descricao,
                                                            TratadorEventoJanela tratador) override;
  void definir_icones_padrao(std::vector<IconeRgba> icones) override;
  // The default icons as last set.
  std::vector<IconeRgba> icones_padrao() const;
  // The windows made so far.
  std::vector<std::shared_ptr<JanelaFalsa>> criadas() const;
  // Makes the next creations fail with this text.
  void falhar_com(std::optional<std::string> erro);

 private:
  mutable std::mutex guarda_;
  std::vector<std::shared_ptr<JanelaFalsa>> criadas_;
  std::vector<IconeRgba> icones_padrao_;
  std::optional<std::string> erro_;
};

}  // namespace pratovia::plataforma
