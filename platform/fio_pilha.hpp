#pragma once

// A thread with a chosen stack size (std::thread cannot set one), run and waited for.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace pratovia::plataforma {

// Runs `tarefa` on a new thread named `nome` with a stack of `pilha` bytes and waits until it
// ends. Fails, without running it, when the thread cannot be created (the system's error text).
std::expected<void, std::string> correr_em_fio(std::size_t pilha, std::string_view nome,
                                               std::function<void()> tarefa);

}  // namespace pratovia::plataforma
