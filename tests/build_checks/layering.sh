#!/bin/sh
# The library's layers import downwards only. From the bottom: platform, the
# module's context, codec, crypto, transport, engine, discovery, and on top
# start-up with the exports. A layer reaches one above it only through the
# entry points start-up hands it, never by an include.
# usage: layering.sh SOURCE_DIR
src=$1/src

# The layer of a file under src/ or of an include path as written.
layer() {
    case $1 in
        stunc.h)                      echo 0 ;;  # the public records and calls; includes nothing of ours
        platform/*)                   echo 0 ;;
        module/stun_context.*|module/stun_types.h) echo 1 ;;
        codec/*)                      echo 2 ;;
        crypto/*)                     echo 3 ;;
        transport/*)                  echo 4 ;;
        engine/*)                     echo 5 ;;
        discovery/*)                  echo 6 ;;
        module/*)                     echo 7 ;;
        *)                            echo unknown ;;
    esac
}

status=0
count=0
for path in $(cd "$src" && find . -name '*.cpp' -o -name '*.h' | sed 's|^\./||' | sort); do
    from=$(layer "$path")
    if [ "$from" = unknown ]; then
        echo "$path: in no layer"; status=1; continue
    fi
    for inc in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$src/$path"); do
        to=$(layer "$inc")
        count=$((count + 1))
        if [ "$to" = unknown ]; then
            echo "$path includes $inc, which is in no layer"; status=1
        elif [ "$to" -gt "$from" ]; then
            echo "$path (layer $from) includes $inc (layer $to), a layer above it"; status=1
        fi
    done
done
[ "$status" -eq 0 ] && echo "layering: $count includes, none upward"
exit "$status"
