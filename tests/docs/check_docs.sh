#!/bin/bash
# The documentation that installs with the programs, checked where
# `cmake --install` puts it: the manual pages render without a warning, the
# bash completion loads and completes, and the magic entry names documents
# made by qtdpack. Exits 77 (skipped) when groff or file is missing.
#
# Usage: check_docs.sh CMAKE BUILD_DIR MANDIR DATADIR QTDPACK QTDCAT [QTD]
#   MANDIR and DATADIR are the full install paths (CMAKE_INSTALL_FULL_*).
#   Every option that qtdcat and each qtd command list in their help must be
#   named in their manual page and offered by the completion.
set -u
for tool in groff file; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done

cmake=$1 build=$2 mandir=$3 datadir=$4 qtdpack=$(realpath "$5") qtdcat=$(realpath "$6") qtd=${7:+$(realpath "$7")}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# expect WHAT EXPECTED ACTUAL
expect() {
  [[ $2 == "$3" ]] || fail "$1: expected [$2], got [$3]"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

dest=$work/dest
if ! DESTDIR=$dest "$cmake" --install "$build" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  fail "cmake --install"
  exit 1
fi
man1=$dest$mandir/man1
completion=$dest$datadir/bash-completion/completions/qtd
magic=$dest$datadir/qtd/qtd.magic
for f in "$man1/qtd.1" "$man1/qtdpack.1" "$man1/qtdcat.1" "$completion" "$magic"; do
  [[ -f $f ]] || fail "not installed: ${f#"$dest"}"
done

## The installed places, from where the installed qtd runs

if [[ -n $qtd ]]; then
  installed_qtd=$dest${datadir%/share}/bin/qtd
  if [[ -x $installed_qtd ]]; then
    help_text=$("$installed_qtd" help)
    [[ -f $dest$datadir/qtd/qtd-viewer.html ]] && ! grep -qxF -- "$dest$datadir/qtd/qtd-viewer.html" <<<"$help_text" &&
      fail "qtd help does not name the viewer under the prefix it runs from"
    [[ -f $dest$datadir/qtd/python/qtd/__init__.py ]] &&
      ! grep -qF -- "PYTHONPATH=$dest$datadir/qtd/python" <<<"$help_text" &&
      fail "qtd help does not name the Python module under the prefix it runs from"
  else
    fail "not installed: ${installed_qtd#"$dest"}"
  fi
fi

## Manual pages

# Page, then the NAME line as whatis shows it.
while IFS='|' read -r page name; do
  src=$man1/$page.1
  [[ -f $src ]] || continue
  expect "groff -ww $page.1" "" "$(groff -ww -z -man "$src" 2>&1)"
  if command -v man >/dev/null; then
    expect "man -l $page.1 (errors)" "" "$(MANWIDTH=80 man -l "$src" 2>&1 >/dev/null)"
  fi
  if command -v lexgrog >/dev/null; then
    expect "lexgrog $page.1" "$src: \"$name\"" "$(lexgrog "$src" 2>&1)"
  fi
done <<'EOF'
qtd|qtd - pack, read, check and list QTD documents
qtdpack|qtdpack - convert a text file into a QTD document
qtdcat|qtdcat - check a QTD document and write its text
EOF

# What each page must tell, in its rendered text: qtd(1) the whole command
# line, qtdpack(1) the fixed behaviour a user trips on.
rendered() { groff -man -Tascii -P-cbou "$man1/$1.1" 2>/dev/null; }
while IFS='|' read -r page phrase; do
  [[ -f $man1/$page.1 ]] || continue
  grep -qF -- "$phrase" <(rendered "$page" | tr -s ' \n' ' ') || fail "$page(1) does not say: $phrase"
done <<'EOF'
qtd|qtd pack [option...] file...
qtd|qtd cat [-o file] doc...
qtd|qtd info [--json] doc...
qtd|qtd check [-q | --json] doc...
qtd|qtd list [--json] doc...
qtd|qtd set option... doc...
qtd|-r takes the files under it
qtd|qtd help
qtd|qtd -V | --version
qtd|qtd command --help
qtd|-o out
qtd|-o -, -c
qtd|-f, --force Overwrite
qtd|-n, --no-clobber Skip each input whose output already exists, silently and with status 0
qtd|A document is never written to a terminal
qtd|is ambiguous
qtd|is given twice
qtd|control character
qtd|With no file or doc named and standard input not a terminal, every command reads standard input
qtd|--text Store
qtd|--docname name
qtd|--author name
qtd|--publisher name
qtd|--date YYYYMMDDhhmm
qtd|-j n
qtd|-q, --quiet Print nothing but errors
qtd|-v, --verbose Print one line per file
qtd|--no-warnings Print no warnings
qtd|a viewer that reads one chunk shows only the first
qtd|--json A JSON record per document instead, a line each
qtd|This is schema 1
qtd|where the name is not UTF-8, the key with _hex after it holds its bytes in hexadecimal
qtd|-- Ends the options
qtd|For pack and cat, a file or doc given as - is standard input
qtd|DUMMY_AUTHOR
qtd|DUMMY_PUBLISHER
qtd|"0.1 ALPHA"
qtd|cut to the 20-byte slot at a character boundary
qtd|SOURCE_DATE_EPOCH A time in seconds
qtd|share/qtd/qtd-viewer.html
qtd|0 Success. 1 A document is malformed, or an input cannot be converted. 2 A usage error. 3 A file cannot be read or written, standard output included
qtdpack|qtdpack mode infile outfile
qtdpack|201 Fewer than three arguments
qtdpack|writes the 224-byte demonstration document DUMMY.QTD
qtdpack|exits with status 0
qtdpack|ERROR : Data Too Large to contain in one record!!
qtdpack|$$$$$$$$.TMP in the working directory
qtdpack|qtd(1)
qtdcat|qtdcat [-i] [-o file] document
qtdcat|0 The document is well formed
qtdcat|2 A usage error
qtdcat|qtd(1)
EOF

## Bash completion

if [[ -f $completion ]]; then
  expect "complete -p qtd" "complete -F _qtd qtd" \
    "$(bash --norc -c 'source "$1" && complete -p qtd' _ "$completion" 2>&1)"

  tree=$work/tree
  mkdir -p "$tree/sub"
  touch "$tree/a.qtd" "$tree/B.QTD" "$tree/my doc.qtd" "$tree/notes.txt" "$tree/-x.qtd"

  # Completes LINE (the cursor at its end) in the fixture tree: the
  # candidates, sorted, joined by "|". PRELOAD is sourced first when given.
  complete_line() {
    (cd "$tree" && bash --norc -c '
      [[ -n $2 ]] && source "$2"
      source "$1" || exit 1
      line=$3
      read -ra COMP_WORDS <<<"$line"
      [[ $line == *" " ]] && COMP_WORDS+=("")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      COMP_LINE=$line COMP_POINT=${#line}
      _qtd qtd "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
      printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd "|"
    ' _ "$completion" "$2" "$1" 2>&1)
  }

  preloads=("")
  [[ -f /usr/share/bash-completion/bash_completion ]] && preloads+=(/usr/share/bash-completion/bash_completion)
  for preload in "${preloads[@]}"; do
    # Line typed (bash splits "--date=" into "--date" "="), then the candidates.
    while IFS=$'\t' read -r line want; do
      expect "completion of [$line]${preload:+ after $preload}" "$want" "$(complete_line "$line" "$preload")"
    done <<'EOF'
qtd 	cat|check|help|info|list|pack|set|unpack
qtd c	cat|check
qtd -	--help|--version|-V|-h
qtd help 	cat|check|info|list|pack|set|unpack
qtd --help c	cat|check
qtd help pack 	
qtd pack --d	--date|--docname
qtd pack --no	--no-clobber|--no-warnings
qtd cat -	--|--base|--files-from|--follow-links|--help|--jobs|--null|--output|--recursive|--shard|-0|-h|-j|-o|-r
qtd info -	--|--base|--files-from|--follow-links|--help|--jobs|--json|--null|--records|--recursive|--shard|-0|-h|-j|-r
qtd list --j	--jobs|--json
qtd unpack --j	--jobs|--json
qtd pack 	-x.qtd|B.QTD|a.qtd|my doc.qtd|notes.txt|sub
qtd cat 	-x.qtd|B.QTD|a.qtd|my doc.qtd|sub
qtd info my	my doc.qtd
qtd check n	
qtd list -- -	-x.qtd
qtd cat -o 	-x.qtd|B.QTD|a.qtd|my doc.qtd|notes.txt|sub
qtd pack -o n	notes.txt
qtd pack --output = n	notes.txt
qtd pack --files-from n	notes.txt
qtd pack --output-dir 	sub
qtd check --base 	sub
qtd list --records n	notes.txt
qtd pack --shard 	
qtd pack --storage 	auto|lzw|text
qtd pack --storage = t	text
qtd pack --jobs 	
qtd pack --author 	
qtd pack --date = 	
qtd pack -j 	
qtd frob 	
EOF
  done
fi

## Every option of the tables

# The forms of the options a help text lists: "-o" and "--output" for each
# line "  -o, --output FILE ...".
help_options() {
  "$@" --help | grep -oE '^  (-[[:alnum:]], |    )--[[:alnum:]-]+' | tr -d ',' | tr ' ' '\n' | grep .
}
# The rendered text of qtd(1)'s section for the command $1: from its
# heading to the next heading.
command_section() {
  rendered qtd | awk -v cmd="$1" '
    $0 ~ "^   qtd " cmd "( |$)" { inside = 1; next }
    inside && ($0 ~ /^   qtd / || $0 ~ /^[A-Z]/) { exit }
    inside { print }'
}
# A word of a page's rendered text, whole.
names() {
  grep -qE -- "(^|[^[:alnum:]-])$2([^[:alnum:]-]|\$)" <(rendered "$1")
}
options=$(help_options "$qtdcat")
[[ -n $options ]] || fail "qtdcat --help lists no option"
for option in $options; do
  [[ -f $man1/qtdcat.1 ]] && ! names qtdcat "$option" && fail "qtdcat(1) does not name $option"
done
if [[ -n $qtd ]]; then
  listed=$("$qtd" help | sed -nE 's/^  ([a-z]+) .*/\1/p')
  commands=$(grep -vx help <<<"$listed")
  [[ -n $commands ]] || fail "qtd help lists no command"
  for command in $commands; do
    options=$(help_options "$qtd" "$command")
    [[ -n $options ]] || fail "qtd $command --help lists no option"
    if [[ -f $completion ]]; then
      offered="|$(complete_line "qtd $command -" "")|"
    fi
    # Each command has its section in qtd(1), which names each of its options.
    section=$(command_section "$command")
    [[ -f $man1/qtd.1 && -z $section ]] && fail "qtd(1) has no section for qtd $command"
    for option in $options; do
      # -h and --help are every command's, told once under GENERAL OPTIONS.
      [[ $option != -h && $option != --help && -f $man1/qtd.1 && -n $section ]] && ! grep -qE -- "(^|[^[:alnum:]-])$option([^[:alnum:]-]|\$)" <<<"$section" &&
        fail "the section of qtd $command in qtd(1) does not name $option"
      [[ -f $completion && $offered != *"|$option|"* ]] && fail "the completion does not offer $option of qtd $command"
    done
  done
  # The storage choices: the words of pack's help (from the library's
  # table), those the completion offers, and what file(1) names.
  choices=$("$qtd" pack --help | sed -nE '/^ +--storage /,/^  -/p' | tr -s ' \n' ' ' |
    sed -nE 's/.*--storage MODE (.*);.*/\1/p' | sed -E 's/ \(the default\)//g; s/, | or /\n/g')
  [[ -n $choices ]] || fail "qtd pack --help lists no storage choice"
  if [[ -f $completion ]]; then
    expect "completion of the storage choices" "$(LC_ALL=C sort <<<"$choices" | paste -sd '|')" \
      "$(complete_line "qtd pack --storage " "")"
  fi
  if [[ -f $magic ]]; then
    printf 'A text for each storage mode.\n' >"$work/mode.txt"
    for choice in $choices; do
      [[ $choice == auto ]] && continue
      "$qtd" pack -f --storage "$choice" -o "$work/mode-$choice.qtd" "$work/mode.txt" ||
        fail "qtd pack --storage $choice"
      expect "file -m qtd.magic of a document of storage $choice" "QTD document, storage ${choice^^}" \
        "$(file -b -m "$magic" "$work/mode-$choice.qtd" 2>&1)"
    done
  fi
  [[ -f $completion ]] && [[ $(LC_ALL=C sort <<<"$listed" | paste -sd '|') != "$(complete_line "qtd " "")" ]] &&
    fail "the completion does not offer the commands of qtd help"
fi

## Magic entry

if [[ -f $magic ]]; then
  docs=$work/docs
  mkdir -p "$docs"
  (
    cd "$docs" || exit 1
    printf 'A short text.\n' >one.txt
    : >empty.txt
    # 140000 bytes: two full chunks and a final one.
    head -c 140000 /dev/zero | tr '\0' 'q' >long.txt
    "$qtdpack" C one.txt lzw.qtd
    "$qtdpack" C empty.txt empty.qtd
    "$qtdpack" CT one.txt text.qtd
    "$qtdpack" CT long.txt long.qtd
    "$qtdpack" demo a b
  ) >/dev/null 2>&1
  # patched_copy FILE COPY OFFSET BYTES (printf escapes): a copy of FILE with BYTES at OFFSET.
  patched_copy() {
    cp "$docs/$1" "$docs/$2" && printf "$4" | dd of="$docs/$2" bs=1 seek="$3" conv=notrunc 2>/dev/null
  }
  patched_copy lzw.qtd mode-unknown.qtd 247 'ZIP\0'
  patched_copy text.qtd mode-textx.qtd 247 'TEXTX'
  patched_copy lzw.qtd fields-5.qtd 213 '\5'
  patched_copy lzw.qtd descriptors-7.qtd 20 '\7'
  patched_copy lzw.qtd name-unterminated.qtd 19 'X'
  patched_copy DUMMY.QTD demo-type2.qtd 215 '\2'
  head -c 213 "$docs/lzw.qtd" >"$docs/header-only.qtd"

  # Both the magic source and its compiled form must give these.
  compiled=$work/mgc/qtd.magic
  mkdir -p "$work/mgc" && cp "$magic" "$compiled"
  expect "file -C" "" "$(cd "$work/mgc" && file -C -m qtd.magic 2>&1)"
  for m in "$magic" "$compiled.mgc"; do
    while IFS='|' read -r doc want; do
      expect "file -m ${m##*/} $doc" "$want" "$(file -b -m "$m" "$docs/$doc" 2>&1)"
    done <<'EOF'
lzw.qtd|QTD document, storage LZW
empty.qtd|QTD document, storage LZW
text.qtd|QTD document, storage TEXT
long.qtd|QTD document, storage TEXT
DUMMY.QTD|QTD demonstration document
mode-unknown.qtd|QTD document, unknown storage
mode-textx.qtd|QTD document, unknown storage
fields-5.qtd|data
descriptors-7.qtd|data
name-unterminated.qtd|data
demo-type2.qtd|data
header-only.qtd|data
EOF
  done
  expect "file --extension" "qtd" "$(file -b --extension -m "$magic" "$docs/lzw.qtd" 2>&1)"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all documentation checks passed"
