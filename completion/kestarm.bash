# bash completion for the KESTARM programs: kestprint, kestctl, kestsim, kestapp.
# Installed once per program name, so bash-completion finds it on demand.

# Words split at blanks only: port names and device mappings hold ':' and '='
# (COM1:9600, LPT1:=usblp:/dev/usb/lp0), where bash splits its own words.
# Sets cur, prev and words.
_kestarm_words() {
  local line=${COMP_LINE:0:COMP_POINT}
  read -ra words <<<"$line"
  if [[ -z $line || $line == *[[:space:]] ]]; then
    cur= prev=${words[${#words[@]}-1]}
    words+=("")
  else
    cur=${words[${#words[@]}-1]} prev=${words[${#words[@]}-2]:-}
  fi
}

# Replies hold the whole blank-separated word; bash replaces only its own
# last piece, so drop what the earlier pieces hold.
_kestarm_trim() {
  local piece=${COMP_WORDS[COMP_CWORD]}
  local held=${cur%"$piece"} i
  [[ -n $held ]] || return 0
  for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=${COMPREPLY[i]#"$held"}; done
}

_kestarm_device_targets() {
  local cur=$1
  if [[ $cur == *=* ]]; then
    local name=${cur%%=*} target=${cur#*=}
    case $target in
      tty:*) COMPREPLY=($(compgen -P "$name=tty:" -W "$(compgen -f -- "${target#tty:}")")) ;;
      usblp:*) COMPREPLY=($(compgen -P "$name=usblp:" -W "$(compgen -f -- "${target#usblp:}")")) ;;
      file:*) COMPREPLY=($(compgen -P "$name=file:" -W "$(compgen -f -- "${target#file:}")")) ;;
      *) COMPREPLY=($(compgen -P "$name=" -W "tty: usblp: file: virtual" -- "$target")) ;;
    esac
    compopt -o nospace 2>/dev/null
  else
    COMPREPLY=($(compgen -W "LPT1:= LPT2:= COM1:= COM2:= COM3:=" -- "$cur"))
    compopt -o nospace 2>/dev/null
  fi
}

_kestprint_reply() {
  case $prev in
    --dpi) COMPREPLY=($(compgen -W "300 203" -- "$cur")); return ;;
    --paper) COMPREPLY=($(compgen -W "1 5 9 13" -- "$cur")); return ;;
    --port) COMPREPLY=($(compgen -W "LPT1: LPT2: COM1: COM2: COM1:9600 COM1:57600" -- "$cur")); return ;;
    --device) _kestarm_device_targets "$cur"; return ;;
    --registry) COMPREPLY=($(compgen -f -X '!*.reg' -- "$cur") $(compgen -d -- "$cur")); return ;;
    --printer-state) COMPREPLY=($(compgen -W "ready not-ready paper-out error silent" -- "$cur")); return ;;
    --printer-fault)
      COMPREPLY=($(compgen -W "stall-writes max-write= refuse-open silent not-ready-after-lines= paper-out-after-lines=
                               error-after-lines= paper-error-after-lines= unplug-after-lines= not-ready-after-bytes=
                               paper-out-after-bytes= error-after-bytes= paper-error-after-bytes= unplug-after-bytes=" \
                   -- "$cur"))
      return ;;
    --capture | --preview) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --printer-model | --copies) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "--dpi --paper --landscape --colour --draft --copies --port --device --registry --fit
                            --printer-model --printer-state --printer-fault --capture --preview --verbose --quiet
                            --help --version" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -X '!*.@(png|PNG|jpg|JPG|jpeg|JPEG|pnm|pbm|pgm|ppm)' -- "$cur") $(compgen -d -- "$cur"))
  fi
}

_kestctl_reply() {
  case $prev in
    --dpi) COMPREPLY=($(compgen -W "300 203" -- "$cur")); return ;;
    --port) COMPREPLY=($(compgen -W "LPT1: LPT2: COM1: COM2: COM1:9600 COM1:57600" -- "$cur")); return ;;
    --device) _kestarm_device_targets "$cur"; return ;;
    --registry) COMPREPLY=($(compgen -f -X '!*.reg' -- "$cur") $(compgen -d -- "$cur")); return ;;
    --timeout | --seconds) return ;;
    send) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  local i command=
  for ((i = 1; i < ${#words[@]} - 1; i++)); do
    case ${words[i]} in
      --port | --device | --registry | --dpi) ((i++)) ;;
      status | watch | reset | stop | send) command=${words[i]}; break ;;
    esac
  done
  case $command in
    status) COMPREPLY=($(compgen -W "--via-rts --timeout" -- "$cur")) ;;
    watch) COMPREPLY=($(compgen -W "--seconds" -- "$cur")) ;;
    reset) COMPREPLY=($(compgen -W "--via-rts" -- "$cur")) ;;
    stop | send) ;;
    *)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--port --device --registry --dpi --verbose --help --version" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "status watch reset stop send" -- "$cur"))
      fi
      ;;
  esac
}

_kestsim_reply() {
  case $prev in
    --printer-state) COMPREPLY=($(compgen -W "ready not-ready paper-out error silent" -- "$cur")); return ;;
    --capture | --preview) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --printer-model) return ;;
  esac
  COMPREPLY=($(compgen -W "--pty --once --printer-model --printer-state --capture --preview --colour --help --version" \
               -- "$cur"))
}

_kestapp_reply() {
  if ((${#words[@]} == 2)); then
    COMPREPLY=($(compgen -W "server add delete devices drivers printers jobs submit cancel status options shutdown
                            --help --version" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}

for _kestarm_p in kestprint kestctl kestsim kestapp; do
  eval "_${_kestarm_p}() { local cur prev words; COMPREPLY=(); _kestarm_words; _${_kestarm_p}_reply; _kestarm_trim; }"
done
unset _kestarm_p

complete -o filenames -F _kestprint kestprint
complete -F _kestctl kestctl
complete -F _kestsim kestsim
complete -o default -F _kestapp kestapp
