#!/usr/bin/env python3
"""Writes the shipped sample data into resources/examples/:

  train-receipts-v2.jsonl       the sample file the wizard and the headless sample job train on:
                                1,000 short receipt rows in chat format (system, user, assistant) and
                                1,000 printed-layout receipts (header and footer lines, items,
                                subtotal and tax)
  eval-receipts.jsonl           held-out rows in the same format, none of them in the training file
  eval-receipts-printed.jsonl   held-out printed-layout receipts from a generator of their own
  receipt.schema.toml           the receipt answer contract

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
    return "\n".join(lines), answer_json(vendor, (y, m, d), amount, currency, category, last4)

def answer_json(vendor, ymd, amount, currency, category, last4):
    y, m, d = ymd
    return ('{"vendor":' + json.dumps(vendor, ensure_ascii=False) +
            ',"date":"' + f"{y:04d}-{m:02d}-{d:02d}" + '"' +
            ',"total":' + number_json(amount, currency) +
            ',"currency":"' + currency + '"' +
            ',"category":"' + category + '"' +
            ',"payment_last4":' + (('"' + last4 + '"') if last4 else "null") + "}")

# ---------------------------------------------------------------- printed layouts
# Receipts as tills print them: a header, item lines with their own amounts,
# subtotal and tax, the total above or below the date, labels in several
# languages and cases, and a footer. Every line but the shop's name, the
# date, the total and the payment is optional, and the lines come in several
# orders, so the model learns to pick the fields out rather than one layout.

# (street, city) lines by currency.
ADDRESSES = {
    "USD": [("120 Main St", "Portland, OR"), ("455 Market St", "San Francisco, CA"), ("88 W Madison", "Chicago, IL"),
            ("2100 Pike Pl", "Seattle, WA"), ("31 Congress Ave", "Austin, TX")],
    "EUR": [("Bahnhofstr. 12", "10115 Berlin"), ("12 Rue de Rivoli", "75004 Paris"), ("Marienplatz 3", "80331 München"),
            ("Domkloster 4", "50667 Köln"), ("Via Roma 21", "20121 Milano")],
    "GBP": [("14 High Street", "Leeds LS1 4AP"), ("221 Oxford St", "London W1D"), ("3 Deansgate", "Manchester M3")],
    "JPY": [("2-24-1 Dogenzaka", "Shibuya, Tokyo"), ("1-1 Umeda", "Osaka")],
    "CHF": [("Bahnhofplatz 1", "8001 Zürich"), ("Marktgasse 7", "3011 Bern")],
    "CAD": [("200 Queen St W", "Toronto ON"), ("1055 Robson St", "Vancouver BC")],
    "AUD": [("500 George St", "Sydney NSW"), ("211 Swanston St", "Melbourne VIC")],
    "SEK": [("Drottninggatan 45", "111 21 Stockholm"), ("Kungsgatan 9", "411 19 Göteborg")],
}

ITEMS = {
    "meals": ["Latte", "Cappuccino", "Flat White", "Croissant", "Bagel", "Burrito Bowl", "Chips", "Ramen",
              "Iced Tea", "Sandwich", "Soup", "Water", "Muffin", "Chicken Wrap"],
    "groceries": ["Milk", "Bread", "Bananas", "Eggs 12", "Apples", "Cheese", "Coffee", "Pasta", "Tomatoes",
                  "Yoghurt", "Butter", "Rice 1kg"],
    "fuel": ["Unleaded 95", "Diesel", "Super E10", "Regular", "Car Wash", "Snack"],
    "travel": ["Fare", "Service fee", "Booking fee", "Ticket", "Seat reservation", "Base fare", "Tip"],
    "lodging": ["Room 1 night", "Room charge", "City tax", "Breakfast", "Parking", "Minibar"],
    "office": ["Paper A4", "Pens 10pk", "Stapler", "Notebook", "Toner", "USB cable", "Desk lamp"],
    "software": ["Pro plan", "Subscription", "Annual licence", "Team seat", "Add-on"],
    "pharmacy": ["Ibuprofen", "Vitamin C", "Plasters", "Toothpaste", "Sunscreen", "Cough syrup"],
    "entertainment": ["Adult ticket", "Popcorn", "Soda", "Child ticket", "3D glasses"],
}

# Words for the total, the subtotal and the tax, by the receipt's currency;
# every receipt may print them in capitals, lower case or as they stand.
TOTAL_WORDS = {
    "USD": ["Total", "Total Due", "Amount Due", "Grand Total", "Balance", "Amount"],
    "CAD": ["Total", "Total Due", "Amount", "Grand Total"],
    "AUD": ["Total", "Amount Due", "Total incl. GST"],
    "GBP": ["Total", "Amount Due", "Total to pay", "Balance Due"],
    "EUR": ["Total", "Summe", "Gesamt", "Betrag", "Total TTC", "Totale", "Zu zahlen"],
    "CHF": ["Total", "Summe", "Betrag", "Gesamtbetrag"],
    "SEK": ["Total", "Totalt", "Summa", "Att betala"],
    "JPY": ["Total", "合計", "Amount"],
}
SUBTOTAL_WORDS = {"EUR": ["Subtotal", "Zwischensumme", "Sous-total", "Netto"], "CHF": ["Zwischensumme", "Subtotal"],
                  "SEK": ["Delsumma", "Subtotal"]}
ENGLISH_SUBTOTAL = ["Subtotal", "Sub-total", "Net"]
TAX_WORDS = {
    "USD": ["Tax", "Sales Tax"], "CAD": ["GST 5%", "HST 13%"], "AUD": ["GST 10%", "GST"],
    "GBP": ["VAT 20%", "VAT"], "EUR": ["MwSt 19%", "TVA 20%", "USt 7%", "IVA 22%"], "CHF": ["MWST 8.1%"],
    "SEK": ["Moms 25%", "Moms 12%"], "JPY": ["Tax 10%", "消費税"],
}
TAX_RATE = {"USD": 0.0825, "CAD": 0.13, "AUD": 0.10, "GBP": 0.2, "EUR": 0.19, "CHF": 0.081, "SEK": 0.25, "JPY": 0.1}
DATE_WORDS = ["Date:", "DATE", "Date", "Datum:", "Date/Time:", "Issued", "Printed"]
FOOTERS = ["Thank you!", "THANK YOU", "Thanks for shopping", "Please come again", "Danke!", "Merci",
           "Tack för besöket", "Keep this receipt", "Customer copy", "Have a nice day", "No refunds",
           "See you soon", "Returns within 14 days"]
MONTHS_FULL = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
               "November", "December"]

def cased(rng, word):
    return rng.choice([word, word, word.upper(), word.lower()])

def figures(amount, currency, comma):
    """The amount as a till prints it: thousands grouped, a decimal comma or point."""
    if currency == "JPY":
        return f"{int(amount):,}"
    text = f"{amount:,.2f}"
    if currency == "SEK" and comma:
        return text.replace(",", " ").replace(".", ",")
    if currency == "CHF" and not comma:
        return text.replace(",", "'")
    if comma:
        return text.replace(",", "\0").replace(".", ",").replace("\0", ".")
    return text

def money_style(rng, currency):
    """How one receipt prints its amounts: with the sign or code before or after, or bare."""
    comma = currency in ("EUR", "SEK") and rng.random() < 0.7 or currency == "CHF" and rng.random() < 0.2
    sign = {"USD": ["$", "USD "], "EUR": ["€", "EUR ", "€ "], "GBP": ["£", "GBP "], "JPY": ["¥", "JPY "],
            "CHF": ["CHF ", "Fr. "], "CAD": ["C$", "CAD "], "AUD": ["A$", "AUD "],
            "SEK": ["SEK ", "kr "]}[currency]
    after = {"EUR": [" €", " EUR"], "JPY": ["円", " JPY"], "SEK": [" kr", " SEK"], "CHF": [" CHF"],
             "USD": [" USD"], "GBP": [" GBP"], "CAD": [" CAD"], "AUD": [" AUD"]}[currency]
    where = rng.random()
    before, behind = (rng.choice(sign), "") if where < 0.55 else ("", rng.choice(after))
    def show(amount, marked=True):
        text = figures(amount, currency, comma)
        return before + text + behind if marked else text
    return show

def printed_date(rng, currency, y, m, d, rich):
    styles = {
        "USD": ["us", "words", "full", "iso", "us_short"], "CAD": ["iso", "words", "us", "full"],
        "GBP": ["uk", "words_eu", "dash_mon"], "AUD": ["uk", "words_eu", "dash_mon"],
        "EUR": ["eu", "iso", "words_eu", "eu_short"], "CHF": ["eu", "iso", "eu_short"],
        "SEK": ["iso", "eu"], "JPY": ["jp", "iso", "jp_words"],
    }[currency]
    style = rng.choice(styles)
    text = {
        "iso": f"{y:04d}-{m:02d}-{d:02d}", "us": f"{m:02d}/{d:02d}/{y:04d}", "us_short": f"{m}/{d}/{y}",
        "eu": f"{d:02d}.{m:02d}.{y:04d}", "eu_short": f"{d}.{m}.{y}", "uk": f"{d:02d}/{m:02d}/{y:04d}",
        "words": f"{MONTHS[m - 1]} {d}, {y}", "full": f"{MONTHS_FULL[m - 1]} {d}, {y}",
        "words_eu": f"{d} {MONTHS[m - 1]} {y}", "dash_mon": f"{d:02d}-{MONTHS[m - 1].upper()}-{y}",
        "jp": f"{y:04d}/{m:02d}/{d:02d}", "jp_words": f"{y}年{m}月{d}日",
    }[style]
    if rng.random() < 0.5 * rich:
        hour, minute = rng.randrange(7, 23), rng.randrange(60)
        text += rng.choice([" ", " ", " at "]) + (f"{hour:02d}:{minute:02d}" if currency != "USD" or rng.random() < 0.5
                                                  else f"{(hour - 1) % 12 + 1}:{minute:02d} {'PM' if hour >= 12 else 'AM'}")
    if rng.random() < 0.6 * rich:
        text = rng.choice(DATE_WORDS) + " " + text
    return text

def printed_payment(rng, rich, show, amount):
    """Payment lines and the card's last four digits (None for cash or a wallet)."""
    if rng.random() < 0.2:
        if rng.random() < 0.4 * rich:
            given = amount + rng.choice([0, 1, 5, 10])
            return [f"Cash {show(given, False)}", f"Change {show(given - amount, False)}"], None
        return [rng.choice(["CASH", "Cash", "Paid cash", "Apple Pay", "Google Pay"])], None
    last4 = f"{rng.randrange(10000):04d}"
    brand = rng.choice(["VISA", "Visa", "Mastercard", "MC", "AMEX", "Debit", "Maestro"])
    line = rng.choice([f"{brand} ****{last4}", f"{brand} ending {last4}", f"{brand} XXXX{last4}",
                       f"Card **** {last4}", f"{brand} *{last4}", f"{cased(rng, 'Card')}: ...{last4}",
                       f"Paid by {brand} ...{last4}", f"{brand} {last4}", f"Card no. **** **** **** {last4}"])
    lines = [line]
    if rng.random() < 0.3 * rich:
        lines.append(rng.choice(["Contactless", "Approved", "PIN verified", "Auth OK"]))
    return lines, last4

def split_amount(rng, total, parts, whole):
    """parts positive amounts that add up to total exactly."""
    unit = 10 if whole else 0.01
    cents = round(total / unit)
    if parts <= 1 or cents < parts * 2:
        return [total]
    cuts = sorted(rng.sample(range(1, cents), parts - 1))
    steps = [b - a for a, b in zip([0] + cuts, cuts + [cents])]
    return [round(s * unit, 2) for s in steps]

def printed_receipt(rng):
    vendor, printed, category, currencies, (lo, hi) = rng.choice(VENDORS)
    currency = rng.choice(currencies)
    whole = currency == "JPY"
    y = rng.choice([2023, 2024, 2024, 2025])
    m = rng.randrange(1, 13)
    days = 29 if m == 2 and y % 4 == 0 else (28 if m == 2 else DAYS_IN[m - 1])
    d = rng.randrange(1, days + 1)
    amount = amount_for(rng, currency, lo, hi)
    show = money_style(rng, currency)

    # How many of the optional lines this receipt prints, from a bare
    # name-date-total-card slip up to a full till receipt.
    rich = rng.random()
    name = rng.choice(printed)
    header = [rng.choice([name, name, name, f"* {name} *", f"*** {name} ***", f"Welcome to {name}"]) if rich > 0.3 else name]
    if rng.random() < 0.5 * rich:
        street, city = rng.choice(ADDRESSES[currency])
        header += [street, city] if rng.random() < 0.5 else [street + ", " + city]
    elif rng.random() < 0.3 * rich:
        header.append(rng.choice(["Store 0" + str(rng.randrange(100, 999)), "Tel " + str(rng.randrange(2000000, 9999999)),
                                  "Receipt 0" + str(rng.randrange(1000, 9999)), "Order #" + str(rng.randrange(10, 999)),
                                  "Cashier: " + rng.choice(["Sam", "Mia", "Jonas", "Yuki"]), "Till 2"]))

    body = []
    count = min(3, int(rng.random() * 4.5 * rich))
    taxed = count > 0 and rng.random() < 0.7 * rich + 0.2
    if taxed:
        subtotal = round(amount / (1 + TAX_RATE[currency]), 0 if whole else 2)
        if whole:
            subtotal = float(round(subtotal / 10) * 10)
        tax = round(amount - subtotal, 2)
    else:
        subtotal = amount
    choices = ["Premium plan", "Family plan", "Monthly"] if vendor in ("Spotify", "Netflix") else ITEMS[category]
    names = rng.sample(choices, min(count, len(choices)))
    marked = rng.random() < 0.3
    form = rng.choice(["{item} {price}", "{item}  {price}", "{item} ... {price}", "1 @ {price} {item}", "{item} {price}"])
    for item, price in zip(names, split_amount(rng, subtotal, len(names), whole)):
        item = f"2 x {item}" if rng.random() < 0.2 else item
        body.append(form.format(item=item, price=show(price, marked)))
    rule = [rng.choice(["-" * 12, "-" * 20, "=" * 16, "*" * 10])] if body and rng.random() < 0.4 * rich else []
    body = rule + body + rule
    if taxed:
        body.append(cased(rng, rng.choice(SUBTOTAL_WORDS.get(currency, ENGLISH_SUBTOTAL))) + " " + show(subtotal, False))
        body.append(cased(rng, rng.choice(TAX_WORDS[currency])) + " " + show(tax, False))
    label = cased(rng, rng.choice(TOTAL_WORDS[currency])) + rng.choice(["", "", ":"])
    total = label + " " + show(amount)

    pay, last4 = printed_payment(rng, rich, show, amount)
    date = printed_date(rng, currency, y, m, d, rich)
    footer = [rng.choice(FOOTERS)] if rng.random() < 0.6 * rich else []
    where = rng.choice(["first", "top", "top", "before_total", "after_total", "bottom"])
    lines = [date] if where == "first" else []
    lines += header
    if where == "top":
        lines.append(date)
    lines += body
    if where == "before_total":
        lines.append(date)
    lines.append(total)
    if where == "after_total":
        lines.append(date)
    lines += pay
    if where == "bottom":
        lines.append(date)
    lines += footer
    return "\n".join(lines), answer_json(vendor, (y, m, d), amount, currency, category, last4)

# ---------------------------------------------------------------- held-out printed layouts
# A second held-out set, written apart from printed_receipt above with its own
# word lists (items, total labels, header lines), date and payment forms the
# training rows never print, and its own combinations of blocks, so it shows
# how the tuned model does on printed receipts it has not seen the like of.

def other_layout(rng):
    vendor, printed, category, currencies, (lo, hi) = rng.choice(VENDORS)
    currency = rng.choice(currencies)
    y = rng.choice([2023, 2024, 2025])
    m = rng.randrange(1, 13)
    last_day = DAYS_IN[m - 1] if m != 2 else (29 if y % 4 == 0 else 28)
    d = rng.randrange(1, last_day + 1)
    amount = amount_for(rng, currency, lo, hi)
    whole = currency == "JPY"
    decimal_comma = currency in ("EUR", "SEK") and rng.random() < 0.5

    def num(value):
        text = f"{int(value):,}" if whole else f"{value:,.2f}"
        return text.translate(str.maketrans(",.", ".,")) if decimal_comma else text

    code_first = rng.random() < 0.5
    def price(value):
        return (currency + " " + num(value)) if code_first else (num(value) + " " + currency)

    name = rng.choice(printed)
    top = [rng.choice([name, f"*** {name} ***", f"Welcome to {name}", name.upper()])]
    if rng.random() < 0.3:
        top.append(rng.choice(["Branch " + str(rng.randrange(10, 99)), "Till 3", "Cashier: Anna", "Order #" + str(rng.randrange(100, 999))]))

    when = [f"{y}-{m:02d}-{d:02d}", f"{d:02d}/{m:02d}/{y}", f"{MONTHS[m - 1]} {d} {y}", f"{d}. {MONTHS[m - 1]} {y}",
            f"{y}.{m:02d}.{d:02d}", f"{m:02d}-{d:02d}-{y}" if currency == "USD" else f"{d:02d}-{m:02d}-{y}"]
    date = rng.choice(["", "", "Date ", "Datum ", "Issued "]) + rng.choice(when)
    if rng.random() < 0.3:
        date += rng.choice([" at 10:05", " 18:44", " 07:30"])

    lines_items = []
    n = rng.choice([0, 1, 1, 2])
    shares = [[], [1.0], [0.4, 0.6]][n]
    item_names = {
        "meals": ["Espresso", "Tea", "Sandwich", "Salad", "Cookie"], "groceries": ["Oranges", "Chicken", "Juice", "Flour"],
        "fuel": ["Pump 4 Diesel", "Pump 2 Unleaded", "Coffee to go"], "travel": ["Ride", "Fee", "Single ticket"],
        "lodging": ["1 Night", "Tourist tax", "Late checkout"], "office": ["Envelopes", "Ink", "Folder"],
        "software": ["Monthly plan", "License", "Storage"], "pharmacy": ["Paracetamol", "Bandage", "Hand cream"],
        "entertainment": ["Ticket", "Nachos", "Large drink"],
    }[category]
    if vendor in ("Spotify", "Netflix"):
        item_names = ["Monthly plan", "Premium", "Renewal"]
    rest = amount
    for i, share in enumerate(shares):
        value = rest if i == n - 1 else (round(amount * share / 10) * 10 if whole else round(amount * share, 2))
        rest = round(rest - value, 2)
        label = rng.choice(item_names)
        lines_items.append(rng.choice([f"{label}  {num(value)}", f"1 @ {num(value)} {label}", f"{label} ... {num(value)}"]))

    total_word = rng.choice(["TOTAL:", "Total amount", "AMOUNT DUE", "Total paid", "Amount charged", "Grand total"] +
                            {"EUR": ["SUMME", "A PAYER", "Endbetrag"], "CHF": ["SUMME", "Endbetrag"],
                             "SEK": ["Att betala", "TOTALT"], "JPY": ["お会計"]}.get(currency, []))
    total = f"{total_word} {price(amount)}"

    if rng.random() < 0.25:
        paid, last4 = [f"Cash {num(amount)}", f"Change {num(0)}"] if rng.random() < 0.5 else ["Apple Pay"], None
    else:
        last4 = f"{rng.randrange(10000):04d}"
        paid = [rng.choice([f"Paid with VISA ....{last4}", f"Card no. XXXX XXXX XXXX {last4}",
                            f"Mastercard ***{last4} Approved", f"Debit {last4}"])]
    bottom = [rng.choice(["Thank you, come again", "Returns within 30 days", "No refunds", "See you soon!"])] \
        if rng.random() < 0.5 else []
    rule = ["-" * 12] if rng.random() < 0.4 else []

    order = rng.choice(["date_first", "date_last", "date_after_name", "date_before_pay"])
    lines = []
    if order == "date_first":
        lines.append(date)
    lines += top
    if order == "date_after_name":
        lines.append(date)
    lines += (rule + lines_items + rule if lines_items else []) + [total]
    if order == "date_before_pay":
        lines.append(date)
    lines += paid
    if order == "date_last":
        lines.append(date)
    lines += bottom
    return "\n".join(lines), answer_json(vendor, (y, m, d), amount, currency, category, last4)

def row_line(user, answer):
    row = {"messages": [{"content": INSTRUCTION, "role": "system"},
                        {"content": user, "role": "user"},
                        {"content": answer, "role": "assistant"}]}
    return json.dumps(row, ensure_ascii=False, separators=(",", ":"), sort_keys=True)

def generate(rng, count, avoid, write=receipt, max_bytes=None):
    """count distinct rows from write(rng), none in avoid nor longer than max_bytes of UTF-8."""
    rows, seen = [], set(avoid)
    while len(rows) < count:
        user, answer = write(rng)
        if user in seen or max_bytes is not None and len(user.encode("utf-8")) > max_bytes:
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
    # The wizard and the headless sample job both train on 2,000 rows, which
    # the shipped model needs before its answers reliably fit the contract on
    # both held-out files (bench/quality_bench.cpp measures it: 320 short rows,
    # or 500 of each kind, leave it at 36 to 38 of 48). The short rows come
    # from one stream, so the first held-out file stays the same whatever the
    # printed layouts are.
    short = generate(random.Random(20240314), 2000, [])
    held_out = generate(random.Random(777), 48, [u for u, _ in short])
    train = short[:1000]
    seen = [u for u, _ in short + held_out]
    # Printed receipts lengthen a training step by their extra lines; 1,000
    # of them at most 120 bytes each keep rows within 256 tokens and the
    # sample job's training time within a tenth of the short rows' alone.
    printed = generate(random.Random(20261216), 1000, seen, printed_receipt, 120)
    train += printed
    printed_held_out = generate(random.Random(5150), 48, seen + [u for u, _ in printed], other_layout, 120)
    files = (("train-receipts-v2.jsonl", train), ("eval-receipts.jsonl", held_out),
             ("eval-receipts-printed.jsonl", printed_held_out))
    for name, rows in files:
        with open(os.path.join(out, name), "w", encoding="utf-8", newline="\n") as f:
            for user, answer in rows:
                f.write(row_line(user, answer) + "\n")
    with open(os.path.join(out, "receipt.schema.toml"), "w", encoding="utf-8", newline="\n") as f:
        f.write(SCHEMA)

if __name__ == "__main__":
    main()
