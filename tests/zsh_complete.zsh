# Completes lines in an interactive zsh on a pseudo-terminal, as a user
# pressing TAB at the end of each would, and writes what was offered:
#
#   zsh -f zsh_complete.zsh FPATH_DIR SETUP LINES OUT
#
# The shell loads compinit with FPATH_DIR first in its fpath, then sources
# SETUP. For each line of the file LINES, OUT gets the words the completion
# offered (one a line, as given to compadd, without the prefix already on
# the line) and then a line "--end--". Exits 1 if the shell does not start or
# a completion does not end within 20 seconds.
zmodload zsh/zpty zsh/zselect zsh/datetime || exit 1
fpath_dir=$1 setup=$2 lines=$3 out=$4
: >|$out
typeset -g screen=""

# Reads what the shell wrote (so it never blocks on a full terminal) until
# condition holds; fails after 20 seconds.
wait_for() {
  local chunk deadline=$(( EPOCHREALTIME + 20 ))
  until eval "$1"; do
    (( EPOCHREALTIME < deadline )) || return 1
    zpty -r -t shell chunk 2>/dev/null && screen+=$chunk
    zselect -t 1
  done
  return 0
}

zpty shell env TERM=xterm zsh -f -i
zpty -w shell "fpath=(${(q)fpath_dir} \$fpath); autoload -Uz compinit; compinit -u -D; . ${(q)setup}"
# compadd records the words it would add and adds none, so nothing is
# inserted; calls that only filter (-O, -A, -D) are the completion system's own.
zpty -w shell "__out=${(q)out}"
zpty -w shell 'compadd() {
  (( ${@[(I)-[OAD]]} )) && { builtin compadd "$@"; return }
  local -a __words
  builtin compadd -O __words "$@"
  (( $#__words )) && print -rl -- $__words >>$__out
}'
zpty -w shell '__complete_and_mark() { zle complete-word; print -r -- --end-- >>$__out }
zle -N __complete_and_mark; bindkey "^I" __complete_and_mark'
# The shell has read everything above once it answers this.
zpty -w shell 'print -r -- $((6 * 7))-ready'
wait_for '[[ $screen == *42-ready* ]]' || { print -u2 "zsh did not start: $screen"; exit 1 }

# Whether OUT has the marks of the first done_count lines.
integer done_count=0
completed() {
  local -a words=("${(@f)$(<$out)}")
  words=(${(M)words:#--end--})
  (( $#words >= done_count ))
}

while IFS= read -r line; do
  # The line, TAB, then ^U to clear the line for the next one.
  zpty -w -n shell "$line"$'\t\025'
  (( done_count++ ))
  wait_for completed ||
    { print -u2 "no completion for: $line"; exit 1 }
done <$lines
zpty -d shell
