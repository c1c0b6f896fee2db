#include "host/mode.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace {

constexpr mode_t all_bits = 07777;
constexpr mode_t special_bits = S_ISUID | S_ISGID | S_ISVTX;
constexpr mode_t exec_bits = S_IXUSR | S_IXGRP | S_IXOTH;

// One operator with its operands resolved as far as possible at compile time;
// only what depends on the mode being changed (X, copies) is left to getmode.
// The compiled block is an array of these ended by an entry with op == 0, so
// it needs nothing outside itself once setmode returns.
struct Action {
    char op;              // '+', '-', '=', or 0 for the end of the block
    bool exec_if_any;     // X: execute only for directories or already-executable modes
    int copy_shift;       // bit offset of the class to copy from, or -1
    mode_t clear;         // bits '=' drops before setting
    mode_t reach;         // bits this action may change at all
    mode_t perm;          // fixed bits from r w x s t
};

bool is_op(char c) {
    return c == '+' || c == '-' || c == '=';
}

mode_t who_bits(char c) {
    switch (c) {
        case 'u': return S_ISUID | S_IRWXU;
        case 'g': return S_ISGID | S_IRWXG;
        // Sticky belongs to "other" so that "o+t" works as well as "+t"/"a+t".
        case 'o': return S_ISVTX | S_IRWXO;
        case 'a': return all_bits;
        default: return 0;
    }
}

int copy_shift(char c) {
    switch (c) {
        case 'u': return 6;
        case 'g': return 3;
        case 'o': return 0;
        default: return -1;
    }
}

// Returns false for a letter that is not a permission.
bool add_perm(char c, Action& action) {
    switch (c) {
        case 'r': action.perm |= S_IRUSR | S_IRGRP | S_IROTH; return true;
        case 'w': action.perm |= S_IWUSR | S_IWGRP | S_IWOTH; return true;
        case 'x': action.perm |= exec_bits; return true;
        case 'X': action.exec_if_any = true; return true;
        // Both ids; the who mask later keeps only the one(s) the clause names.
        case 's': action.perm |= S_ISUID | S_ISGID; return true;
        case 't': action.perm |= S_ISVTX; return true;
        default: return false;
    }
}

// umask() can only be read by setting it, so put it straight back.
mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

void* reject(void* block) {
    std::free(block);
    errno = EINVAL;
    return nullptr;
}

void* compile_octal(const char* text) {
    mode_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '7') {
            return reject(nullptr);
        }
        value = value * 8 + static_cast<mode_t>(*p - '0');
        // Checked per digit so a long string cannot wrap around into range.
        if (value > all_bits) {
            return reject(nullptr);
        }
    }
    auto* block = static_cast<Action*>(std::malloc(2 * sizeof(Action)));
    if (block == nullptr) {
        return nullptr;
    }
    block[0] = Action{'=', false, -1, all_bits, all_bits, value};
    block[1] = Action{0, false, -1, 0, 0, 0};
    return block;
}

void* compile_symbolic(const char* text) {
    // Every action starts at an operator character, so counting them bounds
    // the block size without a first parsing pass.
    std::size_t ops = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (is_op(*p)) {
            ++ops;
        }
    }
    if (ops == 0) {
        return reject(nullptr);
    }
    auto* block = static_cast<Action*>(std::malloc((ops + 1) * sizeof(Action)));
    if (block == nullptr) {
        return nullptr;
    }

    bool have_umask = false;
    mode_t mask = 0;
    std::size_t count = 0;
    const char* p = text;
    for (;;) {
        mode_t who = 0;
        for (mode_t bits; (bits = who_bits(*p)) != 0; ++p) {
            who |= bits;
        }
        // Also rejects empty clauses, including one after a trailing comma.
        if (!is_op(*p)) {
            return reject(block);
        }

        mode_t reach = who;
        mode_t clear = who;
        if (who == 0) {
            if (!have_umask) {
                mask = current_umask();
                have_umask = true;
            }
            // The umask only ever covers the permission bits, never the
            // special ones, and '=' still wipes everything.
            reach = special_bits | ((S_IRWXU | S_IRWXG | S_IRWXO) & ~mask);
            clear = all_bits;
        }

        while (is_op(*p)) {
            Action action{*p, false, -1, clear, reach, 0};
            ++p;
            const int shift = copy_shift(*p);
            if (shift >= 0) {
                // A copy stands alone: no further permission letters follow.
                action.copy_shift = shift;
                ++p;
            } else {
                while (add_perm(*p, action)) {
                    ++p;
                }
            }
            block[count++] = action;
        }

        if (*p == '\0') {
            break;
        }
        if (*p != ',') {
            return reject(block);
        }
        ++p;
    }
    block[count] = Action{0, false, -1, 0, 0, 0};
    return block;
}

}  // namespace

void* setmode(const char* mode_text) {
    if (mode_text == nullptr || *mode_text == '\0') {
        return reject(nullptr);
    }
    if (*mode_text >= '0' && *mode_text <= '9') {
        return compile_octal(mode_text);
    }
    return compile_symbolic(mode_text);
}

mode_t getmode(const void* compiled, mode_t start_mode) {
    // The file type is not ours to change; only the permission bits move.
    const mode_t type = start_mode & ~all_bits;
    mode_t mode = start_mode & all_bits;
    const bool exec_ok = S_ISDIR(start_mode) || (start_mode & exec_bits) != 0;

    for (const auto* action = static_cast<const Action*>(compiled); action->op != 0; ++action) {
        mode_t bits = action->perm;
        if (action->exec_if_any && exec_ok) {
            bits |= exec_bits;
        }
        if (action->copy_shift >= 0) {
            // Read before '=' clears anything, so "u=u" keeps what u had.
            const mode_t source = (mode >> action->copy_shift) & 07;
            bits |= (source << 6) | (source << 3) | source;
        }
        bits &= action->reach;
        switch (action->op) {
            case '+': mode |= bits; break;
            case '-': mode &= ~bits; break;
            case '=': mode = (mode & ~action->clear) | bits; break;
            default: break;
        }
    }
    return type | mode;
}
