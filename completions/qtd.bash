# bash completion for qtd
#
# Completes the command word, the options of each command and file names:
# any file for pack's inputs and -o, documents (*.qtd, any case) and
# directories for cat, info, check and list, and the one command that help
# (or --help) takes. Needs nothing beyond bash.

# Adds the names that complete $1 to COMPREPLY, one per line as compgen
# prints them, so that names with spaces stay whole. $2 is "doc" for
# documents only, anything else for every file.
_qtd_add_files() {
  local cur=$1 kind=$2
  compopt -o filenames 2>/dev/null
  if [[ $kind == doc ]]; then
    mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -d -- "$cur")
    mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -X '!*.[qQ][tT][dD]' -- "$cur")
  else
    mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -- "$cur")
  fi
}

_qtd() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands='pack cat info check list'

  if ((COMP_CWORD == 1)); then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W '--help --version' -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$commands help" -- "$cur")
    fi
    return 0
  fi

  local command=${COMP_WORDS[1]} options files
  case $command in
    pack)
      options='-o -c -f --text --docname --author --publisher --date -j -q -v --help'
      files=any
      ;;
    cat)
      options='-o --help'
      files=doc
      ;;
    info | list)
      options='--json --help'
      files=doc
      ;;
    check)
      options='-q --help'
      files=doc
      ;;
    help | --help)
      # One command, and not help itself.
      ((COMP_CWORD == 2)) && mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
      return 0
      ;;
    *) return 0 ;;
  esac

  # The value of an option: a file name for -o, nothing to offer for the
  # others. bash splits "--date=..." into "--date", "=" and the value.
  case $prev in
    -o)
      _qtd_add_files "$cur" any
      return 0
      ;;
    --docname | --author | --publisher | --date | -j) return 0 ;;
    =) [[ ${COMP_WORDS[COMP_CWORD - 2]} == --* ]] && return 0 ;;
  esac

  # After "--" every word is a file name.
  local i
  for ((i = 2; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == -- ]]; then
      _qtd_add_files "$cur" "$files"
      return 0
    fi
  done

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options --" -- "$cur")
  else
    _qtd_add_files "$cur" "$files"
  fi
  return 0
}

complete -F _qtd qtd
