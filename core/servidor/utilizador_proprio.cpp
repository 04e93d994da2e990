#include "core/servidor/utilizador_proprio.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/texto.hpp"

namespace pratovia {

namespace {
constexpr std::string_view ALVO_LOG = "pratovia_core::servidor";
}

DecisaoPar decidir_par(const std::optional<plataforma::DonoSocket>& dono, uid_t proprio) {
  if (!dono || dono->inode == 0) return DecisaoPar::desconhecido;
  return dono->uid == proprio ? DecisaoPar::servir : DecisaoPar::outra_conta;
}

bool RecusasAvisadas::primeira(std::optional<uid_t> uid) {
  std::lock_guard trinco(mutex_);
  return vistas_.insert(uid).second;
}

bool admitir_par(int descritor, RecusasAvisadas& avisadas) {
  auto dono = plataforma::dono_do_par(descritor);
  if (!dono) {
    // Without the kernel's answer nobody can be told apart: refuse rather than serve all.
    if (avisadas.primeira(std::nullopt))
      log::erro(ALVO_LOG, "não foi possível saber a que conta pertence uma ligação; recusada",
                {{"erro", tornar_utf8_valido(dono.error().message())}});
    return false;
  }
  switch (decidir_par(*dono, ::geteuid())) {
    case DecisaoPar::servir:
      return true;
    case DecisaoPar::outra_conta:
      if (avisadas.primeira((*dono)->uid))
        log::aviso(ALVO_LOG, "ligação de outra conta deste computador recusada",
                   {{"uid", static_cast<std::uint64_t>((*dono)->uid)}});
      return false;
    case DecisaoPar::desconhecido:
      if (avisadas.primeira(std::nullopt))
        log::aviso(ALVO_LOG, "ligação de uma conta desconhecida recusada (o cliente já fechou)");
      return false;
  }
  return false;
}

void avisar_se_de_outra_conta(std::uint16_t porta) {
  auto donos = plataforma::donos_da_porta(porta);
  if (!donos) return;
  const uid_t proprio = ::geteuid();
  for (const auto& dono : *donos) {
    if (dono.inode == 0 || dono.uid == proprio) continue;
    log::aviso(
        ALVO_LOG,
        fmt::format("a porta {} foi saltada: outra conta deste computador ocupa-a (um painel "
                    "aberto no navegador nessa porta chegaria a essa conta)",
                    porta),
        {{"porta", porta}, {"uid", static_cast<std::uint64_t>(dono.uid)}});
    return;
  }
}

Resposta recusa_outra_conta() {
  Resposta r = resposta_mensagem(http::status::forbidden, MENSAGEM_OUTRA_CONTA);
  r.keep_alive(false);
  return r;
}

}  // namespace pratovia
