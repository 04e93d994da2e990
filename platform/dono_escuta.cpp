/*
 * Decides whether the listeners on a port belong to a given process tree by comparing socket
 * inodes from two sides of /proc. escutas_na_porta collects the inodes from the kernel's TCP
 * tables, sockets_da_arvore collects those behind the open descriptors of the tree, and
 * escuta_pertence_a checks that the first set lies within the second. Everything is a snapshot:
 * processes and sockets may come and go between the reads.
 */
#include "platform/dono_escuta.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pratovia::plataforma {

namespace fs = std::filesystem;

namespace {

// Compared as text with the state column, so it has to keep the kernel's form of two uppercase
// digits.
constexpr std::string_view ESTADO_ESCUTA = "0A";

// Accepts one to eight digits, so the shifts never push a bit out of the 32. For example, "1F90"
// gives 8080.
std::optional<std::uint32_t> hexadecimal(std::string_view texto) {
  if (texto.empty() || texto.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : texto) {
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else
      return std::nullopt;
  }
  return v;
}

// The kernel prints each 32-bit word of the address as it lies in memory, read as a native
// integer: putting the words back in memory gives the address bytes.
bool endereco_v4_alcancavel(std::string_view hex) {
  auto v = hexadecimal(hex);
  if (!v) return false;
  return *v == htonl(INADDR_LOOPBACK) || *v == htonl(INADDR_ANY);
}

bool endereco_v6_alcancavel(std::string_view hex) {
  if (hex.size() != 32) return false;
  std::array<std::uint32_t, 4> palavras{};
  // The 32 digits are four words of eight. On a little-endian machine ::1 ends in "01000000",
  // which goes back to memory as the bytes 0, 0, 0, 1.
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = hexadecimal(hex.substr(i * 8, 8));
    if (!v) return false;
    palavras[i] = *v;
  }
  in6_addr a{};
  std::memcpy(&a, palavras.data(), sizeof a);
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
  std::uint32_t v4 = 0;
  // The last four bytes of a mapped address are the IPv4 address in network order, so they compare
  // directly with the htonl values.
  std::memcpy(&v4, &a.s6_addr[12], 4);
  return v4 == htonl(INADDR_LOOPBACK) || v4 == htonl(INADDR_ANY);
}

// Adds to `inodes` without clearing it, so both tables can fill one set. A table that cannot be
// opened adds nothing.
void ler_tabela(const fs::path& tabela, bool v6, std::uint16_t porta,
                std::set<unsigned long>& inodes) {
  std::ifstream f(tabela);
  std::string linha;
  std::getline(f, linha);  // the heading
  while (std::getline(f, linha)) {
    std::istringstream campos(linha);
    // The queue sizes and the timer are pairs joined by a colon, so each pair reads as one field
    // and the inode is the tenth. What follows it on the line is ignored.
    std::string sl, local, remoto, estado, filas, temporizador, repeticoes, uid, prazo, inode;
    if (!(campos >> sl >> local >> remoto >> estado >> filas >> temporizador >> repeticoes >> uid >>
          prazo >> inode))
      continue;
    if (estado != ESTADO_ESCUTA) continue;
    const auto dois_pontos = local.find(':');
    if (dois_pontos == std::string::npos) continue;
    // Unlike the address, the port is printed as an ordinary hexadecimal number, so it needs no
    // byte swap: 8080 appears as "1F90".
    auto p = hexadecimal(std::string_view(local).substr(dois_pontos + 1));
    if (!p || *p != porta) continue;
    const std::string_view endereco = std::string_view(local).substr(0, dois_pontos);
    if (v6 ? !endereco_v6_alcancavel(endereco) : !endereco_v4_alcancavel(endereco)) continue;
    inodes.insert(std::strtoul(inode.c_str(), nullptr, 10));
  }
}

// The entries of a folder of /proc; one that goes away while it is read ends the list.
std::vector<fs::path> entradas(const fs::path& pasta) {
  std::vector<fs::path> saida;
  std::error_code ec;
  for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec))
    saida.push_back(it->path());
  return saida;
}

// A file of a process that may end while it is read: its files then fail with ESRCH (which a
// stream's buffer would throw), and the process is passed over.
std::optional<std::string> ler_do_processo(const fs::path& caminho) {
  const std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(caminho.c_str(), "re"), &std::fclose);
  if (!f) return std::nullopt;
  std::string texto;
  std::array<char, 1024> bloco;
  // A count of zero means either the end or an error; ferror below tells them apart, so a partly
  // read file is not taken as whole.
  while (const std::size_t n = std::fread(bloco.data(), 1, bloco.size(), f.get()))
    texto.append(bloco.data(), n);
  if (std::ferror(f.get())) return std::nullopt;
  return texto;
}

std::optional<pid_t> pai_de(const fs::path& pasta) {
  const std::optional<std::string> lido = ler_do_processo(pasta / "stat");
  if (!lido) return std::nullopt;
  const std::string& estado = *lido;
  // The command name may hold spaces and parentheses: the fields follow the last ')'.
  const auto fecho = estado.rfind(')');
  if (fecho == std::string::npos) return std::nullopt;
  // From "42 (a) b) S 7 ..." this leaves " S 7 ...": the state letter first, then the parent's
  // pid, 7.
  std::istringstream resto(estado.substr(fecho + 1));
  std::string s;
  pid_t ppid = 0;
  if (!(resto >> s >> ppid)) return std::nullopt;
  return ppid;
}

}  // namespace

std::set<unsigned long> escutas_na_porta(std::uint16_t porta) {
  std::set<unsigned long> inodes;
  ler_tabela("/proc/net/tcp", false, porta, inodes);
  ler_tabela("/proc/net/tcp6", true, porta, inodes);
  return inodes;
}

std::set<unsigned long> sockets_da_arvore(pid_t raiz) {
  std::multimap<pid_t, pid_t> filhos;
  for (const auto& pasta : entradas("/proc")) {
    const std::string nome = pasta.filename();
    // Only folders named with digits alone are processes; this also keeps std::stoi from meeting a
    // name it cannot convert.
    if (nome.empty() || nome.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto ppid = pai_de(pasta)) filhos.emplace(*ppid, std::stoi(nome));
  }
  std::vector<pid_t> arvore{raiz};
  // The list grows while it is walked, so children added here get their own children looked up in
  // turn. An index is used because push_back may invalidate iterators.
  for (std::size_t i = 0; i < arvore.size(); ++i) {
    auto [de, ate] = filhos.equal_range(arvore[i]);
    for (auto it = de; it != ate; ++it) arvore.push_back(it->second);
  }
  std::set<unsigned long> sockets;
  constexpr std::string_view PREFIXO = "socket:[";
  for (pid_t pid : arvore) {
    // A process that has ended, or whose fd folder may not be read, gives an empty list and adds
    // no sockets.
    for (const auto& fd : entradas(fs::path("/proc") / std::to_string(pid) / "fd")) {
      std::error_code erro_ligacao;
      const std::string alvo = fs::read_symlink(fd, erro_ligacao).string();
      if (erro_ligacao || !alvo.starts_with(PREFIXO)) continue;
      // For "socket:[12345]" the conversion starts after the bracket and stops at the closing one,
      // giving 12345.
      sockets.insert(std::strtoul(alvo.c_str() + PREFIXO.size(), nullptr, 10));
    }
  }
  return sockets;
}

bool escuta_pertence_a(std::uint16_t porta, pid_t raiz) {
  const auto escutas = escutas_na_porta(porta);
  // Without this check an empty set would pass the loop below and count as owned.
  if (escutas.empty()) return false;
  const auto proprios = sockets_da_arvore(raiz);
  for (unsigned long inode : escutas)
    if (!proprios.contains(inode)) return false;
  return true;
}

}  // namespace pratovia::plataforma
