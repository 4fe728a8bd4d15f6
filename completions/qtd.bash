# bash completion for qtd
#
# Completes the command word, the options of each command and file names:
# any file for pack's inputs, -o, --files-from, --records and --against,
# documents (*.qtd, any case) and directories for the commands that read
# documents, directories for --output-dir and --base, the modes of
# --storage, and the one command that help (or --help) takes. Needs
# nothing beyond bash.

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
  local commands='pack unpack cat info check list set'

  if ((COMP_CWORD == 1)); then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W '-h --help -V --version' -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$commands help" -- "$cur")
    fi
    return 0
  fi

  # The options every command takes: names from a list, and help.
  local command=${COMP_WORDS[1]} options files
  local lists='-r --recursive --follow-links --files-from -0 --null --shard --base -h --help'
  case $command in
    pack)
      options="-o --output -c --stdout -f --force -n --no-clobber -k --keep --text --storage
        --output-dir --keep-extension --replace-extension --docname --author --publisher --date -j --jobs -q --quiet
        -v --verbose --no-warnings --json --records $lists"
      files=any
      ;;
    unpack)
      options="-c --stdout -f --force -n --no-clobber -k --keep --output-dir --keep-extension --replace-extension
        --no-warnings -q --quiet -v --verbose --json -j --jobs $lists"
      files=doc
      ;;
    cat)
      options="-o --output -j --jobs $lists"
      files=doc
      ;;
    info | list)
      options="--json --records -j --jobs $lists"
      files=doc
      ;;
    check)
      options="-q --quiet --json --records --against -j --jobs $lists"
      files=doc
      ;;
    set)
      options="--docname --author --publisher --date $lists"
      files=doc
      ;;
    help | --help)
      # One command, and not help itself.
      ((COMP_CWORD == 2)) && mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
      return 0
      ;;
    *) return 0 ;;
  esac

  # The value of an option: a file name for -o, --files-from and
  # --records, a directory for --output-dir and --base, a mode for
  # --storage, nothing to offer for
  # the others. bash splits "--date=..." into "--date", "=" and the value.
  local option=$prev
  [[ $prev == = ]] && option=${COMP_WORDS[COMP_CWORD - 2]}
  case $option in
    -o | --output | --files-from | --records | --against)
      _qtd_add_files "$cur" any
      return 0
      ;;
    --output-dir | --base)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return 0
      ;;
    --storage)
      mapfile -t COMPREPLY < <(compgen -W 'lzw text auto' -- "$cur")
      return 0
      ;;
    --docname | --author | --publisher | --date | -j | --jobs | --shard) return 0 ;;
  esac
  [[ $prev == = ]] && return 0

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
