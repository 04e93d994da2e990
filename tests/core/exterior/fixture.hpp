/*
 * Lets a test call a handler coroutine as a plain blocking function, over a state without a cloud
 * address. The folder object has to outlive the state, whose data folder it is.
 */
#pragma once

// Shared state over a store in a fresh temporary folder, and a way to run one handler
// coroutine to its end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/estado/estado.hpp"

namespace pratovia::testing {

class PastaTemp {
 public:
  explicit PastaTemp(std::string_view prefixo = "pratovia-exterior") {
    std::random_device rd;
    caminho_ = std::filesystem::temp_directory_path() /
               (std::string(prefixo) + "-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(caminho_);
  }
  ~PastaTemp() {
    // With an error code a failed removal is ignored instead of throwing from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(caminho_, ec);
  }
  PastaTemp(const PastaTemp&) = delete;
  PastaTemp& operator=(const PastaTemp&) = delete;
  const std::filesystem::path& caminho() const { return caminho_; }

 private:
  std::filesystem::path caminho_;
};

inline EstadoPartilhado estado_de_teste(const std::filesystem::path& pasta) {
  Configuracao c;
  c.pasta_dados = pasta;
  c.cloud_url = "";
  auto e = criar_estado(std::move(c));
  if (!e) {
    ADD_FAILURE() << e.error().mensagem;
    // There is no state to return, so the process ends after the failure is recorded.
    std::abort();
  }
  return std::move(*e);
}

template <class T>
T executar(boost::asio::awaitable<T> tarefa) {
  boost::asio::io_context io;
  auto futuro = boost::asio::co_spawn(io, std::move(tarefa), boost::asio::use_future);
  // Returns when the context has no work left; get() then gives the result or rethrows the
  // coroutine's exception.
  io.run();
  return futuro.get();
}

}  // namespace pratovia::testing
