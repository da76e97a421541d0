// update tests
