// placeholder until the first facility lands
