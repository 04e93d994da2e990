/*
 * Runs a callable on a pthread whose stack size is set through thread attributes, and blocks the
 * caller until it ends. That join is what allows the job to live in the caller's own stack frame.
 */
#include "platform/fio_pilha.hpp"

#include <pthread.h>

#include <cstring>
#include <system_error>

namespace pratovia::plataforma {

namespace {

struct Trabalho {
  std::function<void()> tarefa;
  std::string nome;
};

void* correr(void* dados) {
  auto* t = static_cast<Trabalho*>(dados);
  // Thread names are at most 15 bytes.
  pthread_setname_np(pthread_self(), t->nome.substr(0, 15).c_str());
  t->tarefa();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> correr_em_fio(std::size_t pilha, std::string_view nome,
                                               std::function<void()> tarefa) {
  Trabalho trabalho{std::move(tarefa), std::string(nome)};
  pthread_attr_t atributos;
  pthread_attr_init(&atributos);
  int erro = pthread_attr_setstacksize(&atributos, pilha);
  pthread_t fio{};
  // pthread functions return their error number, so a size refused by pthread_attr_setstacksize
  // skips creation and shares the error return below.
  if (erro == 0) erro = pthread_create(&fio, &atributos, correr, &trabalho);
  pthread_attr_destroy(&atributos);
  if (erro != 0) return std::unexpected(std::system_category().message(erro));
  pthread_join(fio, nullptr);
  return {};
}

}  // namespace pratovia::plataforma
