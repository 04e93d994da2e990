// The single-instance lock and hand-over: a later launch reaches the first instance with its
// arguments and working folder, and the lock is free again once the first instance is gone.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>

#include "platform/instancia_unica.hpp"
#include "tests/desktop/fixture.hpp"

namespace pratovia::plataforma {
namespace {

// The folder as the program opens it: through a descriptor checked once.
struct Pasta {
  desktop::teste::PastaTemporaria temporaria;
  PastaExecucao execucao = abrir_pasta_execucao_propria(temporaria.caminho()).value();
  const std::filesystem::path& caminho() const { return temporaria.caminho(); }
};

struct Recebidas {
  std::mutex guarda;
  std::condition_variable chegou;
  std::vector<std::pair<std::vector<std::string>, std::string>> lista;

  AoSegundaInstancia tratador() {
    return [this](std::vector<std::string> args, std::string pasta) {
      std::lock_guard lock(guarda);
      lista.emplace_back(std::move(args), std::move(pasta));
      chegou.notify_all();
    };
  }
};

TEST(InstanciaUnica, ALaterLaunchHandsItsArgumentsToTheFirst) {
  Pasta pasta;
  Recebidas recebidas;
  auto primeira = adquirir_instancia(pasta.execucao, "teste", {"prog"}, recebidas.tratador());
  ASSERT_TRUE(primeira);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanciaUnica>>(*primeira));

  auto segunda = adquirir_instancia(pasta.execucao, "teste", {"prog", "--minimizado"}, {});
  ASSERT_TRUE(segunda);
  ASSERT_TRUE(std::holds_alternative<OutraInstancia>(*segunda));
  EXPECT_TRUE(std::get<OutraInstancia>(*segunda).entregue);
  {
    std::unique_lock lock(recebidas.guarda);
    ASSERT_TRUE(recebidas.chegou.wait_for(lock, std::chrono::seconds(5),
                                          [&] { return !recebidas.lista.empty(); }));
    EXPECT_EQ(recebidas.lista[0].first, (std::vector<std::string>{"prog", "--minimizado"}));
    EXPECT_EQ(recebidas.lista[0].second, std::filesystem::current_path().string());
  }

  // Once the first instance is gone, its socket goes with it and the lock is free again.
  const auto socket = std::get<0>(*primeira)->caminho_socket();
  std::get<0>(*primeira).reset();
  EXPECT_FALSE(std::filesystem::exists(socket));
  auto terceira = adquirir_instancia(pasta.execucao, "teste", {"prog"}, {});
  ASSERT_TRUE(terceira);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanciaUnica>>(*terceira));
}

TEST(InstanciaUnica, AStaleSocketFileDoesNotStopTheFirstInstance) {
  Pasta pasta;
  std::ofstream(pasta.caminho() / "teste.sock") << "resto";
  auto r = adquirir_instancia(pasta.execucao, "teste", {"prog"}, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanciaUnica>>(*r));
}

TEST(InstanciaUnica, AMessageWithoutTheHeaderIsIgnored) {
  Pasta pasta;
  Recebidas recebidas;
  auto r = adquirir_instancia(pasta.execucao, "teste", {"prog"}, recebidas.tratador());
  ASSERT_TRUE(r);
  const auto caminho = std::get<0>(*r)->caminho_socket();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, caminho.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const char lixo[] = "qualquer coisa\0/\0--minimizado";
  ASSERT_GT(::send(fd, lixo, sizeof lixo, 0), 0);
  ::shutdown(fd, SHUT_WR);
  char resposta[8];
  EXPECT_EQ(::recv(fd, resposta, sizeof resposta, 0), 0);  // closed without "ok"
  ::close(fd);
  std::lock_guard lock(recebidas.guarda);
  EXPECT_TRUE(recebidas.lista.empty());
}

// A launch while the running instance is ending (it no longer answers, its lock is not free
// yet) is not swallowed by it: it waits for the lock and becomes the next instance. One that
// waits in vain gives up after its time, unanswered.
TEST(InstanciaUnica, ALaunchDuringTheExitOfTheFirstBecomesTheNextInstance) {
  Pasta pasta;
  Recebidas recebidas;
  auto primeira = adquirir_instancia(pasta.execucao, "teste", {"prog"}, recebidas.tratador());
  ASSERT_TRUE(primeira);
  auto& instancia = std::get<0>(*primeira);
  instancia->deixar_de_atender();

  auto desistiu =
      adquirir_instancia(pasta.execucao, "teste", {"prog"}, {}, std::chrono::milliseconds(300));
  ASSERT_TRUE(desistiu);
  ASSERT_TRUE(std::holds_alternative<OutraInstancia>(*desistiu));
  EXPECT_FALSE(std::get<OutraInstancia>(*desistiu).entregue);

  auto segunda = std::async(std::launch::async, [&] {
    return adquirir_instancia(pasta.execucao, "teste", {"prog"}, {});
  });
  instancia.reset();
  ASSERT_EQ(segunda.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = segunda.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanciaUnica>>(*r));
  std::lock_guard lock(recebidas.guarda);
  EXPECT_TRUE(recebidas.lista.empty());
}

}  // namespace
}  // namespace pratovia::plataforma
