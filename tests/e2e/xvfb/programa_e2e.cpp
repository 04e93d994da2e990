/*
 * Launches the program as a child process with a controlled environment, drives it over its local
 * HTTP API and accounts for how it ends. iniciar() picks the port that every later request uses
 * and keeps the process record. `a_correr_` is true from the launch until matar() or terminar()
 * has dealt with the child, while the pid and output paths remain for sobreviventes() and
 * diagnostico().
 */
#include "tests/e2e/xvfb/programa_e2e.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

namespace pratovia::e2e {

namespace fs = std::filesystem;
namespace teste = desktop::teste;
using namespace std::chrono_literals;

ProgramaE2E::ProgramaE2E(const fs::path& casa, OpcoesPrograma opcoes)
    : casa_(casa), opcoes_(std::move(opcoes)) {}

ProgramaE2E::~ProgramaE2E() {
  if (a_correr_) matar();
}

bool ProgramaE2E::iniciar(std::string_view nome) {
  // A fresh port every start: nothing the previous run left on its port can get in the way.
  porta_ = teste::porta_livre();
  if (porta_ == 0) return false;
  auto ambiente = teste::ambiente_programa(casa_, porta_);
  ambiente["PRATOVIA_CLOUD_URL"] = opcoes_.cloud_url;
  ambiente["PRATOVIA_SYNC_SECS"] = std::to_string(opcoes_.intervalo_segundos);
  ambiente.erase("PRATOVIA_CAPTURA_JANELA");
  ambiente["DBUS_SESSION_BUS_ADDRESS"] = opcoes_.barramento.empty()
                                             ? "unix:path=/nonexistent/pratovia-sem-barramento"
                                             : opcoes_.barramento;
  // No accessibility bus: the web view's processes would start one on the test's bus.
  ambiente["GTK_A11Y"] = "none";
  // Applied last, so `extra` can override any variable set above.
  for (const auto& [k, v] : opcoes_.extra) ambiente[k] = v;
  std::vector<std::string> argumentos;
  if (opcoes_.minimizado) argumentos.emplace_back("--minimizado");
  processo_ = teste::lancar(ambiente, argumentos, casa_, nome);
  // Set before the wait: if the program never answers, the destructor still kills it and
  // diagnostico() still looks at the live process.
  a_correr_ = true;
  return teste::esperar_ate(PRAZO_ARRANQUE, [&] {
    if (!vivo()) return false;
    auto r = pedir("GET", "/saude");
    return r && r->estado == 200;
  });
}

bool ProgramaE2E::vivo() const {
  if (!a_correr_) return false;
  // Not reaped here: diagnostico() still tells how it ended.
  siginfo_t info{};
  // WNOWAIT leaves an ended child to be reaped later. With WNOHANG, waitid also returns 0 when the
  // child has not ended, and then si_pid stays 0, which is what means alive here.
  return ::waitid(P_PID, processo_.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

void ProgramaE2E::matar() {
  if (!a_correr_) return;
  ::kill(processo_.pid, SIGKILL);
  ::waitpid(processo_.pid, nullptr, 0);
  a_correr_ = false;
}

bool ProgramaE2E::terminar() {
  if (!a_correr_) return false;
  ::kill(processo_.pid, SIGTERM);
  const auto codigo = teste::esperar_saida(processo_.pid, 30s);
  a_correr_ = false;
  // An empty result, with no exit code, compares unequal to 0 and so counts as failure.
  return codigo == 0;
}

std::vector<Sobrevivente> ProgramaE2E::sobreviventes(
    std::chrono::milliseconds prazo, const std::set<std::string>& do_utilizador) const {
  // The program leads its own session, so its pid is also the session id to look for, even once it
  // has been reaped.
  const pid_t sessao = processo_.pid;
  auto listar = [sessao, &do_utilizador] {
    std::vector<Sobrevivente> vivos;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string nome = e.path().filename();
      if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(nome);
      if (pid == sessao) continue;
      const std::string estado = teste::ler_ficheiro(e.path() / "stat");
      // The command name stands in parentheses and may itself hold spaces or ')', so parsing
      // starts after the last one. From "42 (a) b) S 1 40 40" that leaves " S 1 40 40": state S,
      // parent 1, group 40, session 40.
      const auto fecho = estado.rfind(')');
      if (fecho == std::string::npos) continue;
      char s = 0;
      int pai = 0, grupo = 0, sessao_dele = 0;
      if (std::sscanf(estado.c_str() + fecho + 1, " %c %d %d %d", &s, &pai, &grupo, &sessao_dele) !=
          4)
        continue;
      if (sessao_dele != sessao || s == 'Z') continue;
      // The kernel ends comm with a newline, which would keep the name from matching
      // `do_utilizador`.
      std::string comando = teste::ler_ficheiro(e.path() / "comm");
      while (!comando.empty() && comando.back() == '\n') comando.pop_back();
      if (!do_utilizador.contains(comando)) vivos.push_back({pid, std::move(comando)});
    }
    return vivos;
  };
  // With no program launched the pid is 0, and session 0 would match kernel threads.
  if (sessao <= 0) return {};
  teste::esperar_ate(prazo, [&] { return listar().empty(); });
  // Listed afresh after the wait, so that only what is there now is killed and returned.
  auto vivos = listar();
  for (const auto& v : vivos) ::kill(v.pid, SIGKILL);
  return vivos;
}

void PrintTo(const Sobrevivente& s, std::ostream* os) {
  *os << s.pid << " (" << s.nome << ")";
}

std::string ProgramaE2E::saida() const {
  return teste::ler_ficheiro(processo_.saida);
}

std::string ProgramaE2E::diagnostico() const {
  // While it has not been reaped: also whether it still runs, and where each thread stands.
  if (a_correr_) return teste::onde_esta(processo_);
  return "--- stdout\n" + saida() + "--- stderr\n" + teste::ler_ficheiro(processo_.erros);
}

fs::path ProgramaE2E::pasta_dados() const {
  return casa_ / ".local/share/ao.pratovia.desktop";
}

std::optional<RespostaHttp> ProgramaE2E::pedir(std::string_view metodo, std::string_view alvo,
                                               std::string_view corpo,
                                               const std::vector<std::string>& extra) const {
  // Qualified because the member of the same name hides the free function.
  return e2e::pedir(porta_, metodo, alvo, corpo, extra);
}

std::optional<RespostaHttp> ProgramaE2E::enfileirar(const nlohmann::json& operacao) const {
  return pedir("POST", "/api/enfileirar", operacao.dump());
}

namespace {

std::optional<nlohmann::json> como_json(const std::optional<RespostaHttp>& r) {
  if (!r || r->estado != 200) return std::nullopt;
  // Exceptions are off: malformed JSON comes back as a discarded value and becomes nullopt.
  auto v = nlohmann::json::parse(r->corpo, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<nlohmann::json> ProgramaE2E::estado() const {
  return como_json(pedir("GET", "/api/estado"));
}

std::optional<nlohmann::json> ProgramaE2E::fila(std::string_view consulta) const {
  // `consulta` goes in as given, without the '?', so the caller does any percent-encoding.
  return como_json(pedir("GET", "/api/fila?" + std::string(consulta)));
}

std::string id_local(std::uint64_t n) {
  // Zero-padded to a fixed width: 255 gives "local_", thirty zeros and "ff".
  return fmt::format("local_{:032x}", n);
}

}  // namespace pratovia::e2e
