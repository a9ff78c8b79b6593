#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the bash and zsh completion of the ilbm tool from what its --help texts list.
# Usage: generate.sh TOOL BASH_FILE ZSH_FILE
set -euo pipefail
tool=$1 bash_out=$2 zsh_out=$3

# The files a command's operands are: IFF pictures, or those and the images the tool converts from.
iff_ext="iff ilbm lbm"
image_ext="$iff_ext png ppm pgm pbm pnm pam"
extensions() {
    case $1 in
    convert | add | join) echo "$image_ext" ;;
    info | pages | extract | delete) echo "$iff_ext" ;;
    *) echo "" ;;
    esac
}

# "NAME<TAB>DESCRIPTION" a command, from the list of 'ilbm --help'.
commands=$("$tool" --help | awk '/^Commands:/ { on = 1; next } on && /^  [a-z]/ {
    name = $1; sub(/^  [a-z-]+ +/, ""); print name "\t" $0; next } on { exit }')
[ -n "$commands" ] || {
    echo "generate.sh: no commands in '$tool --help'" >&2
    exit 1
}

# SHORT, LONG, VALUE, CHOICES and DESCRIPTION, apart by the unit separator (empty fields stay), an option of a command: an indented line that
# starts with the option, its text after two spaces or on the next line; the choices of a value from
# the usage lines ("--to png|ppm|pam|iff").
options() {
    "$tool" "$1" --help | awk -v sep=$'\037' '
        function flush() { if (long != "") print short sep long sep value sep choices[long] sep text; long = "" }
        NR == 1 { usage = 1 }
        usage && /^$/ { usage = 0 }
        usage {
            line = $0
            while (match(line, /--[a-z0-9-]+ [a-z0-9]+(\|[a-z0-9]+)+/)) {
                given = substr(line, RSTART, RLENGTH)
                split(given, parts, " ")
                gsub(/\|/, " ", parts[2])
                choices[parts[1]] = parts[2]
                line = substr(line, RSTART + RLENGTH)
            }
            next
        }
        /^ +-/ {
            flush()
            term = $0; sub(/^ +/, "", term)
            text = ""
            if (match(term, /  +/)) { text = substr(term, RSTART + RLENGTH); term = substr(term, 1, RSTART - 1) }
            short = ""; value = ""
            n = split(term, t, " ")
            for (i = 1; i <= n; i++) {
                if (t[i] ~ /^-[a-zA-Z],$/) short = substr(t[i], 1, 2)
                else if (t[i] ~ /^--/) { long = t[i]; if (i < n) value = t[i + 1]; break }
            }
            if (text == "") pending = 1
            next
        }
        pending && /^ +[^ -]/ { text = $0; sub(/^ +/, "", text); pending = 0; next }
        { pending = 0 }
        END { flush() }'
}

# A description without its asides: no parenthesised words, nothing after a semicolon or a parenthesis
# left open, double quotes for single ones (the scripts quote with those), no brackets.
brief() { sed -e 's/ *([^()]*)//g' -e 's/ *[(;].*//' -e 's/\[/(/g' -e 's/\]/)/g' -e "s/'/\"/g"; }

{
    echo "# bash completion for ilbm: commands, their options and the files they read."
    echo "# Generated from the --help texts of ilbm by data/completion/generate.sh."
    cat <<'EOF'
_ilbm_files() {
    local IFS=$'\n' f e
    local -a exts
    IFS=' ' read -r -a exts <<<"$1"
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -d -- "$cur"))
    [[ $1 == dir ]] && return
    for f in $(compgen -f -- "$cur"); do
        [[ -d $f ]] && continue
        if [[ -z $1 ]]; then
            COMPREPLY+=("$f")
            continue
        fi
        for e in "${exts[@]}"; do
            [[ ${f,,} == *."$e" ]] && COMPREPLY+=("$f") && break
        done
    done
}

_ilbm() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev= command= i
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # --name=VALUE: bash splits the word at the equals sign.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        -*) ;;
        *)
            command=${COMP_WORDS[i]}
            break
            ;;
        esac
    done
    COMPREPLY=()
    case $command in
EOF
    printf '    "")\n        COMPREPLY=($(compgen -W "%s --help --version" -- "$cur"))\n        return\n        ;;\n' \
        "$(cut -f1 <<<"$commands" | tr '\n' ' ' | sed 's/ $//')"
    while IFS=$'\t' read -r name _; do
        list=$(options "$name")
        words=$(awk -F$'\037' '{ if ($1 != "") printf "%s ", $1; printf "%s ", $2 } END { printf "--help" }' <<<"$list")
        echo "    $name)"
        echo "        case \$prev in"
        while IFS=$'\037' read -r short long value choices _; do
            [ -n "$value" ] || continue
            names=$long
            [ -z "$short" ] || names="$short | $long"
            case $value in
            *'|'*) action="COMPREPLY=(\$(compgen -W \"${value//|/ }\" -- \"\$cur\"))" ;;
            DIR) action="_ilbm_files dir" ;;
            FILE) action="_ilbm_files \"\"" ;;
            *) action="" ;;
            esac
            [ -z "$choices" ] || action="COMPREPLY=(\$(compgen -W \"$choices\" -- \"\$cur\"))"
            echo "        $names)"
            [ -z "$action" ] || echo "            $action"
            echo "            return"
            echo "            ;;"
        done <<<"$list"
        echo "        esac"
        echo "        if [[ \$cur == -* ]]; then"
        echo "            COMPREPLY=(\$(compgen -W \"$words\" -- \"\$cur\"))"
        echo "        else"
        echo "            _ilbm_files \"$(extensions "$name")\""
        echo "        fi"
        echo "        ;;"
    done <<<"$commands"
    cat <<'EOF'
    *)
        _ilbm_files ""
        ;;
    esac
}
complete -F _ilbm ilbm
EOF
} >"$bash_out.tmp"

{
    echo "#compdef ilbm"
    echo "# zsh completion for ilbm: commands, their options and the files they read."
    echo "# Generated from the --help texts of ilbm by data/completion/generate.sh."
    echo
    echo "_ilbm() {"
    echo "    local curcontext=\$curcontext state line ret=1"
    echo "    local -a commands"
    echo "    commands=("
    while IFS=$'\t' read -r name text; do
        echo "        '$name:$(brief <<<"$text")'"
    done <<<"$commands"
    echo "    )"
    cat <<'EOF'
    _arguments -C \
        '(- *)--help[describe the commands]' \
        '(- *)--version[print the version]' \
        '1:command:->command' \
        '*::argument:->argument' && ret=0
    case $state in
    command)
        _describe -t commands command commands && ret=0
        ;;
    argument)
        case $words[1] in
EOF
    while IFS=$'\t' read -r name _; do
        echo "        $name)"
        echo "            _arguments -s \\"
        echo "                '(- *)--help[describe the command]' \\"
        while IFS=$'\037' read -r short long value choices text; do
            given="[$(brief <<<"$text")]"
            if [ -n "$value" ]; then
                case $value in
                *'|'*) action="(${value//|/ })" ;;
                DIR) action="_files -/" ;;
                FILE) action="_files" ;;
                *) action=" " ;;
                esac
                [ -z "$choices" ] || action="($choices)"
                given="$given:${value//|/ or }:$action"
            fi
            if [ -n "$short" ]; then
                echo "                '($short $long)'{$short,$long}'$given' \\"
            else
                echo "                '$long$given' \\"
            fi
        done < <(options "$name")
        exts=$(extensions "$name")
        if [ -n "$exts" ]; then
            echo "                '*:file:_files -g \"*.(#i)(${exts// /|})(-.)\"' && ret=0"
        else
            echo "                '*:file:_files' && ret=0"
        fi
        echo "            ;;"
    done <<<"$commands"
    cat <<'EOF'
        esac
        ;;
    esac
    return ret
}

_ilbm "$@"
EOF
} >"$zsh_out.tmp"

mv "$bash_out.tmp" "$bash_out"
mv "$zsh_out.tmp" "$zsh_out"
