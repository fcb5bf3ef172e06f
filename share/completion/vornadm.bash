# bash completion for vornadm.
#
# The candidates come from the tool itself (`vornadm __complete`), read from
# the same command table as its help, so a new command or flag completes
# without a change here. Where the tool offers nothing (a flag's value, a
# folder), bash completes file names, unless the tool says with the line
# "<tab>nofiles" that they do not fit (where an app's name goes).
_vornadm() {
  local words cword
  if declare -F _get_comp_words_by_ref >/dev/null; then
    # bash-completion keeps "--config=FILE" one word.
    _get_comp_words_by_ref -n =: -w words -i cword
  else
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi
  local prog=${words[0]} line
  [[ $prog == "~/"* ]] && prog=$HOME/${prog#"~/"}
  COMPREPLY=()
  while IFS= read -r line; do
    if [[ $line == $'\t'* ]]; then
      [[ $line == $'\tnofiles' ]] && compopt +o default 2>/dev/null
      continue
    fi
    COMPREPLY+=("${line%%$'\t'*}")
  done < <("$prog" __complete -- "${words[@]:1:cword}" 2>/dev/null)
}
complete -o default -F _vornadm vornadm
