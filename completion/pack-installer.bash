# bash completion for pack-installer                       -*- shell-script -*-

_pack_installer() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion -s || return
    else
        # Without the bash-completion package: no "--name=value" splitting.
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
    fi

    case $prev in
        --bundle | --agent-archive | --output | --stub | --inspect | --agent-public-key)
            COMPREPLY=($(compgen -f -- "$cur"))
            compopt -o filenames 2>/dev/null
            return
            ;;
        --url)
            COMPREPLY=($(compgen -W 'https:// http://' -- "$cur"))
            compopt -o nospace 2>/dev/null
            return
            ;;
        --level)
            COMPREPLY=($(compgen -W '0 1 2 3 4 5 6 7 8 9' -- "$cur"))
            return
            ;;
    esac

    # Each option is given once; --inspect, --help and --version stand alone.
    local options=() option word given
    local -a standalone=(--inspect --help --version)
    for word in "${words[@]:1:cword-1}"; do
        case $word in
            --inspect | --inspect=* | --help | -h | --version) return ;;
        esac
    done
    ((cword == 1)) && options+=("${standalone[@]}")
    for option in --bundle --url --output --stub --agent-archive \
        --agent-public-key --level; do
        given=
        for word in "${words[@]:1:cword-1}"; do
            [[ $word == "$option" || $word == "$option="* ]] && given=1
        done
        [[ $given ]] || options+=("$option")
    done
    COMPREPLY=($(compgen -W "${options[*]}" -- "$cur"))
} &&
    complete -F _pack_installer pack-installer

# ex: filetype=sh
