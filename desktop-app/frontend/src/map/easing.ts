// A CSS cubic-bezier timing function: the progress (0 to 1) at a share of the duration.

export function cubicBezier(x1: number, y1: number, x2: number, y2: number): (share: number) => number {
  // Each coordinate of the curve at parameter t, the end points being (0, 0) and (1, 1).
  const curve = (a: number, b: number) => (t: number) => ((1 - 3 * b + 3 * a) * t + (3 * b - 6 * a)) * t * t + 3 * a * t;
  const slope = (a: number, b: number) => (t: number) => (3 * (1 - 3 * b + 3 * a) * t + 2 * (3 * b - 6 * a)) * t + 3 * a;
  const x = curve(x1, x2);
  const dx = slope(x1, x2);
  const y = curve(y1, y2);

  // The curve's parameter where x equals `share`: Newton's steps, then halving as a fallback.
  const parameterAt = (share: number) => {
    let t = share;
    for (let step = 0; step < 8; step += 1) {
      const error = x(t) - share;
      if (Math.abs(error) < 1e-7) return t;
      const d = dx(t);
      if (Math.abs(d) < 1e-6) break;
      t -= error / d;
    }
    let low = 0;
    let high = 1;
    t = share;
    while (high - low > 1e-7) {
      if (x(t) < share) low = t;
      else high = t;
      t = (low + high) / 2;
    }
    return t;
  };

  return (share) => (share <= 0 ? 0 : share >= 1 ? 1 : y(parameterAt(share)));
}
