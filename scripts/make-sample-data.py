#!/usr/bin/env python3
"""Writes the shipped sample data into resources/examples/:

  train-receipts-v2.jsonl     receipt rows in chat format (system, user, assistant)
  train-receipts-large.jsonl  the same rows and 1,680 more, for the headless sample job
  eval-receipts.jsonl         held-out rows in the same format, none of them in either training file
  receipt.schema.toml         the receipt answer contract

Deterministic: the same script writes the same bytes. Run it from anywhere:
  scripts/make-sample-data.py [output folder]
"""
import json
import os
import random
import sys

INSTRUCTION = "Receipt to JSON."

CATEGORIES = ["meals", "groceries", "travel", "fuel", "lodging", "office", "software", "pharmacy", "entertainment"]
CURRENCIES = ["USD", "EUR", "GBP", "JPY", "CHF", "CAD", "AUD", "SEK"]

# (name on the answer, names as printed on receipts, category, currencies, typical total in US dollars)
VENDORS = [
    ("Blue Bottle Coffee", ["BLUE BOTTLE COFFEE", "Blue Bottle"], "meals", ["USD", "JPY"], (4, 18)),
    ("Starbucks", ["STARBUCKS", "Starbucks Coffee"], "meals", ["USD", "GBP", "EUR", "CAD", "JPY"], (3, 16)),
    ("Café Müller", ["Café Müller", "CAFE MÜLLER"], "meals", ["EUR"], (3, 24)),
    ("Pret A Manger", ["PRET A MANGER", "Pret"], "meals", ["GBP", "USD"], (4, 15)),
    ("Tim Hortons", ["TIM HORTONS", "Tim Hortons #412"], "meals", ["CAD"], (2, 14)),
    ("Chipotle", ["CHIPOTLE", "Chipotle 2231"], "meals", ["USD"], (9, 32)),
    ("Nando's", ["NANDO'S", "Nando's Leeds"], "meals", ["GBP"], (11, 48)),
    ("Ichiran Ramen", ["ICHIRAN", "Ichiran Shibuya"], "meals", ["JPY"], (7, 18)),
    ("Tesco Express", ["TESCO EXPRESS", "Tesco"], "groceries", ["GBP"], (3, 45)),
    ("Whole Foods Market", ["WHOLE FOODS", "Whole Foods Mkt"], "groceries", ["USD"], (8, 140)),
    ("Lidl", ["LIDL", "Lidl Dienstleistung"], "groceries", ["EUR", "GBP"], (5, 90)),
    ("Carrefour", ["CARREFOUR", "Carrefour City"], "groceries", ["EUR"], (4, 110)),
    ("Migros", ["MIGROS", "Migros Zürich HB"], "groceries", ["CHF"], (6, 95)),
    ("Coop", ["COOP", "Coop Pronto"], "groceries", ["CHF"], (4, 60)),
    ("Lawson", ["LAWSON", "Lawson Station"], "groceries", ["JPY"], (1.2, 16)),
    ("ICA Nära", ["ICA NÄRA", "ICA Nära Söder"], "groceries", ["SEK"], (4, 60)),
    ("Woolworths", ["WOOLWORTHS", "Woolworths Metro"], "groceries", ["AUD"], (6, 130)),
    ("Shell", ["SHELL", "Shell Station 88"], "fuel", ["USD", "EUR", "GBP", "CAD", "AUD"], (25, 95)),
    ("BP", ["BP", "BP Connect"], "fuel", ["GBP", "AUD", "EUR"], (30, 90)),
    ("Chevron", ["CHEVRON", "Chevron 0931"], "fuel", ["USD"], (28, 85)),
    ("Circle K", ["CIRCLE K", "Circle K 5521"], "fuel", ["SEK", "USD", "EUR"], (35, 95)),
    ("Uber", ["UBER", "Uber Trip"], "travel", ["USD", "EUR", "GBP", "AUD", "CAD"], (7, 64)),
    ("Lyft", ["LYFT", "Lyft Ride"], "travel", ["USD"], (6, 52)),
    ("Deutsche Bahn", ["DB BAHN", "Deutsche Bahn"], "travel", ["EUR"], (19, 139)),
    ("SNCF", ["SNCF", "SNCF Connect"], "travel", ["EUR"], (15, 120)),
    ("Delta Air Lines", ["DELTA", "Delta Air Lines"], "travel", ["USD"], (89, 640)),
    ("SBB", ["SBB CFF FFS", "SBB"], "travel", ["CHF"], (8, 88)),
    ("Hilton Garden Inn", ["HILTON GARDEN INN", "Hilton Garden"], "lodging", ["USD", "GBP", "EUR"], (119, 420)),
    ("Marriott", ["MARRIOTT", "Marriott Courtyard"], "lodging", ["USD", "EUR", "JPY"], (140, 520)),
    ("Ibis", ["IBIS", "ibis Budget"], "lodging", ["EUR", "GBP", "AUD"], (59, 160)),
    ("Staples", ["STAPLES", "Staples #1187"], "office", ["USD", "CAD"], (4, 120)),
    ("Office Depot", ["OFFICE DEPOT", "Office Depot"], "office", ["USD"], (6, 150)),
    ("Ikea", ["IKEA", "IKEA Kungens Kurva"], "office", ["SEK", "EUR", "CHF"], (5, 180)),
    ("GitHub", ["GITHUB", "GitHub, Inc."], "software", ["USD"], (4, 21)),
    ("Adobe", ["ADOBE", "Adobe Systems"], "software", ["USD", "EUR", "GBP"], (11, 60)),
    ("Zoom", ["ZOOM.US", "Zoom Video"], "software", ["USD", "AUD"], (13, 22)),
    ("JetBrains", ["JETBRAINS", "JetBrains s.r.o."], "software", ["EUR", "USD"], (9, 29)),
    ("CVS Pharmacy", ["CVS PHARMACY", "CVS/pharmacy"], "pharmacy", ["USD"], (3, 58)),
    ("Boots", ["BOOTS", "Boots UK"], "pharmacy", ["GBP"], (2, 40)),
    ("Apotheke am Markt", ["APOTHEKE AM MARKT", "Apotheke am Markt"], "pharmacy", ["EUR"], (4, 49)),
    ("Shoppers Drug Mart", ["SHOPPERS DRUG MART", "Shoppers"], "pharmacy", ["CAD"], (5, 66)),
    ("AMC Theatres", ["AMC", "AMC Theatres"], "entertainment", ["USD"], (12, 48)),
    ("Odeon", ["ODEON", "Odeon Cinemas"], "entertainment", ["GBP"], (9, 36)),
    ("Spotify", ["SPOTIFY", "Spotify AB"], "entertainment", ["SEK", "EUR", "USD"], (6, 13)),
    ("Netflix", ["NETFLIX", "Netflix.com"], "entertainment", ["USD", "EUR", "GBP", "JPY"], (8, 23)),
]

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
DAYS_IN = [31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]

# How each currency prints its total on a receipt.
def total_line(rng, currency, amount):
    whole = currency in ("JPY",)
    if whole:
        text = f"{int(amount):,}"
    else:
        text = f"{amount:.2f}"
    comma = currency in ("EUR", "SEK", "CHF") and rng.random() < 0.6 and not whole
    if comma:
        text = text.replace(".", ",")
    label = rng.choice(["TOTAL", "Total", "Sum", "Amount"])
    styles = {
        "USD": [f"{label} ${text}", f"{label} USD {text}"],
        "EUR": [f"{label} {text} €", f"{label} EUR {text}", f"{label} €{text}"],
        "GBP": [f"{label} £{text}", f"{label} GBP {text}"],
        "JPY": [f"{label} ¥{text}", f"{label} {text} JPY", f"{label} {text}円"],
        "CHF": [f"{label} CHF {text}", f"{label} Fr. {text}"],
        "CAD": [f"{label} C${text}", f"{label} CAD {text}"],
        "AUD": [f"{label} A${text}", f"{label} AUD {text}"],
        "SEK": [f"{label} {text} kr", f"{label} SEK {text}"],
    }
    return rng.choice(styles[currency])

def date_text(rng, currency, y, m, d):
    iso = f"{y:04d}-{m:02d}-{d:02d}"
    us = f"{m:02d}/{d:02d}/{y:04d}"
    eu = f"{d:02d}.{m:02d}.{y:04d}"
    uk = f"{d:02d}/{m:02d}/{y:04d}"
    words = f"{MONTHS[m - 1]} {d}, {y}"
    words_eu = f"{d} {MONTHS[m - 1]} {y}"
    jp = f"{y:04d}/{m:02d}/{d:02d}"
    pool = {
        "USD": [us, words, iso], "CAD": [iso, words, us], "GBP": [uk, words_eu], "AUD": [uk, words_eu],
        "EUR": [eu, iso, words_eu], "CHF": [eu, iso], "SEK": [iso, eu], "JPY": [jp, iso],
    }[currency]
    return rng.choice(pool)

def payment_line(rng):
    """The payment line and the card's last four digits, or None when paid otherwise."""
    if rng.random() < 0.22:
        return rng.choice(["CASH", "Cash", "", ""]), None
    last4 = f"{rng.randrange(10000):04d}"
    brand = rng.choice(["VISA", "Visa", "MC", "AMEX", "Debit", "Card"])
    return rng.choice([f"{brand} {last4}", f"{brand} *{last4}", f"{brand} ..{last4}"]), last4

# Rough value of one US dollar in each currency, so totals look like real prices.
RATE = {"USD": 1, "EUR": 0.92, "GBP": 0.79, "JPY": 150, "CHF": 0.88, "CAD": 1.36, "AUD": 1.52, "SEK": 10.4}

def amount_for(rng, currency, lo, hi):
    value = rng.uniform(lo, hi) * RATE[currency]
    if currency == "JPY":
        return float(max(10, round(value / 10) * 10))
    return round(value * 100) / 100

def number_json(amount, currency):
    if currency == "JPY" or amount == int(amount):
        return str(int(amount))
    return f"{amount:.2f}".rstrip("0")

def receipt(rng):
    vendor, printed, category, currencies, (lo, hi) = rng.choice(VENDORS)
    currency = rng.choice(currencies)
    y = rng.choice([2023, 2024, 2024, 2025])
    m = rng.randrange(1, 13)
    days = 29 if m == 2 and y % 4 == 0 else (28 if m == 2 else DAYS_IN[m - 1])
    d = rng.randrange(1, days + 1)
    amount = amount_for(rng, currency, lo, hi)
    pay, last4 = payment_line(rng)
    lines = [rng.choice(printed), date_text(rng, currency, y, m, d)]
    if rng.random() < 0.1:
        lines.append(rng.choice(["Thank you", "Receipt 0" + str(rng.randrange(1000, 9999)),
                                 "Table 4", "Qty 2", "Tax incl."]))
    lines.append(total_line(rng, currency, amount))
    if pay:
        lines.append(pay)
    answer = ('{"vendor":' + json.dumps(vendor, ensure_ascii=False) +
              ',"date":"' + f"{y:04d}-{m:02d}-{d:02d}" + '"' +
              ',"total":' + number_json(amount, currency) +
              ',"currency":"' + currency + '"' +
              ',"category":"' + category + '"' +
              ',"payment_last4":' + (('"' + last4 + '"') if last4 else "null") + "}")
    return "\n".join(lines), answer

def row_line(user, answer):
    row = {"messages": [{"content": INSTRUCTION, "role": "system"},
                        {"content": user, "role": "user"},
                        {"content": answer, "role": "assistant"}]}
    return json.dumps(row, ensure_ascii=False, separators=(",", ":"), sort_keys=True)

def generate(rng, count, avoid):
    rows, seen = [], set(avoid)
    while len(rows) < count:
        user, answer = receipt(rng)
        if user in seen:
            continue
        seen.add(user)
        rows.append((user, answer))
    return rows

SCHEMA = '''[extraction]
name = "Receipt"
description = "The key fields of one shop, travel or subscription receipt."

[[field]]
name = "vendor"
type = "string"
max_len = 64
description = "The merchant's name as a person would write it, not the printed capitals or branch number."

[[field]]
name = "date"
type = "date"
description = "The purchase date, written YYYY-MM-DD whatever the receipt's own layout."

[[field]]
name = "total"
type = "number"
description = "The amount paid, as a number without the currency sign; a decimal comma becomes a point."

[[field]]
name = "currency"
type = "enum"
values = ["USD", "EUR", "GBP", "JPY", "CHF", "CAD", "AUD", "SEK"]
description = "The ISO 4217 code of the receipt's currency."

[[field]]
name = "category"
type = "enum"
values = ["meals", "groceries", "travel", "fuel", "lodging", "office", "software", "pharmacy", "entertainment"]
description = "The expense category of the purchase."

[[field]]
name = "payment_last4"
type = "string"
max_len = 4
description = "The last four digits of the card paid with, or null when the receipt shows none."
'''

def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "resources", "examples")
    os.makedirs(out, exist_ok=True)
    # The wizard's sample rows are the first 320; the headless sample job
    # trains on all 2,000, which the shipped model needs before its answers
    # reliably fit the contract (bench/quality_bench.cpp measures it).
    train = generate(random.Random(20240314), 2000, [])
    held_out = generate(random.Random(777), 48, [u for u, _ in train])
    files = (("train-receipts-v2.jsonl", train[:320]), ("train-receipts-large.jsonl", train),
             ("eval-receipts.jsonl", held_out))
    for name, rows in files:
        with open(os.path.join(out, name), "w", encoding="utf-8", newline="\n") as f:
            for user, answer in rows:
                f.write(row_line(user, answer) + "\n")
    with open(os.path.join(out, "receipt.schema.toml"), "w", encoding="utf-8", newline="\n") as f:
        f.write(SCHEMA)

if __name__ == "__main__":
    main()
