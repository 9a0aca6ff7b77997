#!/usr/bin/env bash
# Stands in for corvane-mlx-trainer in the core tool's tests: reads the
# training configuration, prints the trainer's progress lines and writes an
# adapter folder. FAKE_TRAINER_MODE picks a failure: fail, kill, hang, or
# checkpoint-hang (publishes a first checkpoint, then hangs until stopped).
set -u
config="$1"
field() { sed -n "s/.*\"$1\": *\"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}$/\1/p" "$config" | head -1; }
adapter="$(field adapter_path)"
iterations="$(field iterations)"
[ -n "${FAKE_TRAINER_ARGS_FILE:-}" ] && printf '%s\n' "$@" > "$FAKE_TRAINER_ARGS_FILE"
[ -n "${FAKE_TRAINER_CONFIG_COPY:-}" ] && cp "$config" "$FAKE_TRAINER_CONFIG_COPY"
echo "[native] loading the model from $(field model) …"
echo "loaded 9 usable examples (seq ≤ $(field max_sequence_length))"
case "${FAKE_TRAINER_MODE:-ok}" in
  fail) echo "error: the fake trainer was told to fail" >&2; exit 1 ;;
  kill) kill -9 $$ ;;
  hang) echo "$$" > "${FAKE_TRAINER_PID_FILE:-/dev/null}"; exec sleep 600 ;;
  checkpoint-hang)
    mkdir -p "$adapter"
    printf '{"num_layers":1,"fine_tune_type":"lora","lora_parameters":{"rank":2,"scale":2.0}}' > "$adapter/adapter_config.json"
    printf 'step %4d loss %.6f ema %.6f seq %d %.3f it/s RSS %.0fMB\n' 0 3.1 3.1 40 12.5 33
    printf 'checkpoint weights' > "$adapter/adapters.safetensors"
    echo "$$" > "${FAKE_TRAINER_PID_FILE:-/dev/null}"; exec sleep 600 ;;
esac
mkdir -p "$adapter"
printf '{"num_layers":1,"fine_tune_type":"lora","lora_parameters":{"rank":2,"scale":2.0}}' > "$adapter/adapter_config.json"
for ((s = 1; s <= iterations; s++)); do
  printf 'step %4d loss %.6f ema %.6f seq %d %.3f it/s RSS %.0fMB\n' $((s - 1)) "3.$s" "3.$s" 40 12.5 33
done
printf 'fake adapter weights' > "$adapter/adapters.safetensors"
echo "=== training done: $iterations steps in 0.10s (30.000 it/s) ==="
echo "saved adapter → $adapter/adapters.safetensors"
